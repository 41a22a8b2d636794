#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Benchmarks imgslim against the tools people use, on photographs and
# graphics from Debian packages. Run as root on Debian 12:
#   bench/run.sh [--limit N] [--runs R]
#   bench/run.sh --folders [--runs R]   (whole folders: bench/folders.py)
#   bench/run.sh --rd
#   bench/run.sh --target [--large]   (--target against fixed qualities and
#                                      sharp: bench/target.py, plot bench/target.png)
# --limit N takes at most N files of each set (JPEG, PNG, WebP); --runs R
# times each command R times (default 3) and keeps the median. Prints a
# Markdown table and writes bench/work/results.csv (one row per tool and
# file) and bench/work/summary.csv. --rd instead runs the quality sweep of
# bench/rd.py on the photographs against sharp and plots it to
# bench/rate-distortion.png.
set -euo pipefail
bench=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$bench")
work=${BENCH_WORK:-$bench/work}
build=${BENCH_BUILD:-$root/build-bench}

packages=(plasma-workspace-wallpapers desktop-base libjpeg-turbo-progs jpegoptim imagemagick webp pngquant
  python3-opencv python3-numpy python3-matplotlib time)
# Any node on PATH will do (a node that bundles npm conflicts with Debian's npm).
command -v node >/dev/null 2>&1 || packages+=(nodejs)
"$root/scripts/install-deps.sh" "${packages[@]}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target imgslim >/dev/null
[[ ${1:-} == --target ]] && cmake --build "$build" -j"$(nproc)" --target target_search >/dev/null

# sharp's prebuilt libvips comes inside its registry packages; a sharp of
# another version than bench/package.json names is replaced.
want=$(node -p "require('$bench/package.json').dependencies.sharp")
have=$(node -p "try { require('$bench/node_modules/sharp/package.json').version } catch (e) { '' }")
if [[ $have != "$want" ]]; then
  (cd "$bench" && npm install --no-audit --no-fund --silent)
fi

# The corpus. Photographs: 16 JPEGs of plasma-workspace-wallpapers, five of
# 5120x2880 (14.7 megapixels) and eleven of 2560x1600; the encoder is tuned
# on them (lomiri, mate and ukui wallpapers are left for independent checks).
# PNG photographs: three of those JPEGs
# converted to PNG by ImageMagick. Graphics: every distinct PNG of
# plasma-workspace-wallpapers and desktop-base.
corpus=$work/corpus
rm -rf "$corpus"
mkdir -p "$corpus/jpeg" "$corpus/png-photo" "$corpus/png-plasma" "$corpus/png-debian"
wall=/usr/share/wallpapers
for name in Flow:5120x2880 Honeywave:5120x2880 SafeLanding:5120x2880 Shell:5120x2880 Volna:5120x2880 \
  BytheWater ColdRipple ColorfulCups DarkestHour EveningGlow FallenLeaf Grey Kite OneStandsOut Path summer_1am; do
  size=${name#*:}
  [[ $size == "$name" ]] && size=2560x1600
  name=${name%%:*}
  cp "$wall/$name/contents/images/$size.jpg" "$corpus/jpeg/$name.jpg"
done
for name in FallenLeaf Kite Path; do
  /usr/bin/convert "$corpus/jpeg/$name.jpg" "$corpus/png-photo/$name-from-jpeg.png"
done
copy_distinct_pngs() {  # package target-dir prefix-to-strip
  dpkg -L "$1" | grep -i '\.png$' | while read -r f; do
    [[ -f $f && ! -L $f ]] || continue
    sum=$(sha256sum "$f" | cut -c1-16)
    [[ -e $2/.seen-$sum ]] && continue
    touch "$2/.seen-$sum"
    rel=${f#"$3"}
    cp "$f" "$2/$(echo "$rel" | tr '/' '_' | sed 's/^_//')"
  done
  rm -f "$2"/.seen-*
}
copy_distinct_pngs plasma-workspace-wallpapers "$corpus/png-plasma" "$wall/"
copy_distinct_pngs desktop-base "$corpus/png-debian" /usr/share/

# bench/run.sh --folders [--runs R]: the folder table instead (bench/folders.py).
if [[ ${1:-} == --folders ]]; then
  shift
  exec /usr/bin/python3 "$bench/folders.py" --imgslim "$build/imgslim" --sharp "$bench/sharp-folder.js" \
    --corpus "$corpus" --work "$work/folders" "$@"
fi
if [[ ${1:-} == --target ]]; then
  shift
  exec /usr/bin/python3 "$bench/target.py" "$build" --plot "$bench/target.png" "$@"
fi
if [[ ${1:-} == --rd ]]; then
  exec /usr/bin/python3 "$bench/rd.py" --imgslim "$build/imgslim" --sharp "$bench/sharp-one.js" \
    --corpus "$corpus/jpeg" --work "$work" --plot "$bench/rate-distortion.png"
fi
exec /usr/bin/python3 "$bench/bench.py" --imgslim "$build/imgslim" --sharp "$bench/sharp-one.js" \
  --corpus "$corpus" --work "$work" "$@"
