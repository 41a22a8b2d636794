#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds the Debian package, installs it with apt as a user would, compresses
# the samples with the installed program, removes the package and checks that
# none of its files is left. Run as root on a Debian 12 machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export DEBIAN_FRONTEND=noninteractive

deb=$("$root/scripts/build-deb.sh" | grep '/imgslim_[^/]*_amd64\.deb$')
apt-get install -y -qq "$deb" >/dev/null
dpkg-query -L imgslim >"$work/files"
echo "installed: $(grep -c . "$work/files") paths of $(basename "$deb")"

command -v imgslim
imgslim --version
imgslim "$root/samples" -o "$work/out"
ls "$work/out" | grep -q '_compressed\.' || { echo "deb-check: no results in $work/out" >&2; exit 1; }
man -w imgslim >/dev/null

apt-get purge -y -qq imgslim >/dev/null
hash -r  # forget where the shell found the program
left=()
while read -r path; do
  [ -f "$path" ] || [ -L "$path" ] && left+=("$path")
done <"$work/files"
if ((${#left[@]})) || command -v imgslim >/dev/null; then
  echo "deb-check: left behind after removal: ${left[*]} $(command -v imgslim || true)" >&2
  exit 1
fi
echo "deb-check: installed, ran and removed cleanly"
