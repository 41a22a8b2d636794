#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The site job's peer: 12 photos x widths 480,960,1600 x AVIF, WebP, JPEG
# through sharp (bench/site.js), timed with its peak memory. The photos are
# held out from tuning: the five JPEG photos of Debian's ukui-wallpapers and
# seven of mate-backgrounds (1680x1050 to 3840x2400).
#   bench/site.sh [--runs R]
# Prints a line per run (wall seconds, peak RSS, files, bytes) and the median
# wall time; results go to bench/work/site/sharp-N/.
set -euo pipefail
bench=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$bench")
work=${BENCH_WORK:-$bench/work}/site
runs=3
[[ ${1:-} == --runs ]] && runs=$2

packages=(ukui-wallpapers mate-backgrounds time)
command -v node >/dev/null 2>&1 || packages+=(nodejs)
"$root/scripts/install-deps.sh" "${packages[@]}"

# sharp of the version bench/package.json names, in bench/node_modules.
want=$(node -p "require('$bench/package.json').dependencies.sharp")
have=$(node -p "try { require('$bench/node_modules/sharp/package.json').version } catch (e) { '' }")
if [[ $have != "$want" ]]; then
  (cd "$bench" && npm install --no-audit --no-fund --silent)
fi

photos=$work/photos
rm -rf "$photos"
mkdir -p "$photos"
for name in firstgeneration string the-mouse 2004default rhythm \
  Elephants_3840x2160 Blinds Dune RainDrops Storm TwoWings Wood; do
  file=$(dpkg -L ukui-wallpapers mate-backgrounds | grep -m1 "/$name\.jpg$")
  cp "$file" "$photos/"
done

walls=()
for ((r = 1; r <= runs; r++)); do
  out=$work/sharp-$r
  rm -rf "$out"
  /usr/bin/time -f '%e %M' -o "$work/time" node "$bench/site.js" "$photos" "$out" >"$work/summary.json"
  read -r wall rss <"$work/time"
  walls+=("$wall")
  echo "run $r: ${wall} s wall, $((rss / 1024)) MiB peak, $(cat "$work/summary.json")"
done
printf '%s\n' "${walls[@]}" | sort -n | awk '{ a[NR] = $1 } END { print "median wall: " a[int((NR + 1) / 2)] " s" }'
