#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Runs the README's two commands on a clean clone inside a fresh minimal
# Debian 12 root, as a new user would on a new machine: anything the repo's
# own scripts do not install shows up here.
#
#   scripts/fresh-check.sh [--ci] [--keep] [DIR]
#
#   --ci    run .ci/run instead of the README's test command
#   --keep  leave the root in place afterwards (DIR, or a new folder in /var/tmp)
#
# Runs as root on a Debian machine. The root is made with debootstrap from the
# archive this machine's own apt sources name. The mozjpeg tarball is fetched
# on this machine with the repo's own CMake step (npm's configuration is the
# machine's, not the project's) and placed where each build looks for it;
# everything else inside the root comes from the repo's scripts.
set -euo pipefail

ci=false
keep=false
dir=
for arg in "$@"; do
  case $arg in
    --ci) ci=true ;;
    --keep) keep=true ;;
    -*) echo "usage: $0 [--ci] [--keep] [DIR]" >&2; exit 2 ;;
    *) dir=$arg ;;
  esac
done

repo=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "fresh-check: run as root" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive
for tool in debootstrap:debootstrap git:git python3:python3 cmake:cmake; do
  if ! command -v "${tool%%:*}" >/dev/null; then
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${tool#*:}"
  fi
done

# Debian 12 entries of this machine's apt sources, one-line or deb822 form,
# as "URI SUITE COMPONENTS..." lines.
sources=$(python3 "$repo/scripts/apt-entries.py" | awk '$1 == "deb" && $3 ~ /^bookworm/ { $1 = ""; sub(/^ /, ""); print }')
archive=$(awk '$2 == "bookworm" { print $1; exit }' <<<"$sources")
[ -n "$archive" ] || { echo "fresh-check: no Debian 12 (bookworm) archive in this machine's apt sources" >&2; exit 1; }

if [ -z "$dir" ]; then
  dir=$(mktemp -d /var/tmp/imgslim-fresh.XXXXXX)
else
  mkdir -p "$dir"
  [ -z "$(ls -A "$dir")" ] || { echo "fresh-check: $dir is not empty" >&2; exit 1; }
fi
dir=$(cd "$dir" && pwd)
# The root's "/": system users (apt's _apt, man) and the tests' unprivileged
# runs must get through it, and mktemp makes it private.
chmod 755 "$dir"

cleanup() {
  # Unmount before anything is removed: the root holds /dev and /proc.
  for m in "$dir/dev" "$dir/proc"; do
    if mountpoint -q "$m"; then umount -R "$m" 2>/dev/null || umount -R -l "$m"; fi
  done
  if ! $keep; then
    if findmnt -rn -o TARGET | grep -q "^$dir/"; then
      echo "fresh-check: mounts remain under $dir; not removing it" >&2
    else
      rm -rf --one-file-system "$dir"
    fi
  fi
}
trap cleanup EXIT

start=$SECONDS
echo "== debootstrap bookworm (minbase) into $dir"
debootstrap --variant=minbase bookworm "$dir" "$archive" >"$dir.debootstrap.log" 2>&1 ||
  { tail -20 "$dir.debootstrap.log" >&2; exit 1; }
rm -f "$dir.debootstrap.log"
boot_time=$((SECONDS - start))

# The root's apt uses the same archives as this machine, and the same
# Acquire settings (a mirror may serve Release files past their date).
awk '{ uri = $1; suite = $2; $1 = ""; $2 = ""; print "deb " uri " " suite $0 }' <<<"$sources" >"$dir/etc/apt/sources.list"
for f in /etc/apt/apt.conf.d/*; do
  grep -q '^Acquire::' "$f" 2>/dev/null && cp "$f" "$dir/etc/apt/apt.conf.d/"
done
cp -L /etc/resolv.conf "$dir/etc/resolv.conf"

echo "== clone $(git -C "$repo" rev-parse --short HEAD) into the root"
git clone --quiet "$repo" "$dir/root/imgslim"
builds=(build build-deb)
if $ci; then
  mapfile -t -O 2 builds < <(grep -o 'build-[a-z0-9]*' "$dir/root/imgslim/.ci/run" | sort -u)
fi
for b in "${builds[@]}"; do
  cmake -DMOZJPEG_DOWNLOAD_DIR="$dir/root/imgslim/$b/_deps/mozjpeg-npm" \
        -P "$dir/root/imgslim/cmake/FetchMozjpeg.cmake" >/dev/null
done

mount --rbind /dev "$dir/dev"
mount --make-rslave "$dir/dev"
mount -t proc proc "$dir/proc"

# A login-free shell in the root with a plain environment, in the clone.
in_root() {
  chroot "$dir" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${@:2}" \
    bash -c "cd /root/imgslim && $1" </dev/null
}

status=0
results=()
run() {
  echo "== $1"
  local t=$SECONDS rc=0
  in_root "$@" || rc=$?
  results+=("$1: exit $rc in $((SECONDS - t)) s")
  [ "$rc" -eq 0 ] || status=1
}
run ./scripts/compress-samples.sh
if $ci; then
  run "bash .ci/run" CI=true
else
  run ./scripts/test.sh
fi
run ./scripts/deb-check.sh

echo "== fresh check"
echo "debootstrap: $boot_time s"
printf '%s\n' "${results[@]}"
echo "total: $((SECONDS - start)) s"
exit "$status"
