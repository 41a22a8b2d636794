#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Regenerates the JPEG test images in tests/data/jpeg/ from samples/photo.jpg
# with Debian's tools (ImageMagick, GraphicsMagick, libjpeg-turbo's cjpeg).
# The 12-bit file needs a 12-bit cjpeg, built here from the mozjpeg source
# that a configured build directory has fetched: make-test-jpegs.sh BUILD_DIR.
set -euo pipefail
for tool in /usr/bin/convert:imagemagick gm:graphicsmagick cjpeg:libjpeg-turbo-progs; do
  command -v "${tool%%:*}" >/dev/null || { echo "${tool%%:*} not found: install the Debian package ${tool#*:}" >&2; exit 1; }
done
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
out=$root/tests/data/jpeg
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
im=/usr/bin/convert  # ImageMagick itself, whatever else is first on PATH
png=(-strip -define png:exclude-chunks=date,time)  # the same bytes on every run

"$im" "$root/samples/photo.jpg" -resize '64x48!' "${png[@]}" "$out/source.png"
"$im" "$out/source.png" "$work/source.ppm"
"$im" "$out/source.png" -grayscale Rec601Luma "${png[@]}" "$out/source-grey.png"

cjpeg -quality 90 -grayscale "$work/source.ppm" > "$out/grey.jpg"
cjpeg -quality 90 -progressive "$work/source.ppm" > "$out/progressive.jpg"
cjpeg -quality 90 -arithmetic "$work/source.ppm" > "$out/arithmetic.jpg"
cjpeg -quality 90 -restart 1B "$work/source.ppm" > "$out/restart.jpg"
for s in 444:1x1 422:2x1 420:2x2 411:4x1; do
  cjpeg -quality 90 -sample "${s#*:}" "$work/source.ppm" > "$out/sample${s%%:*}.jpg"
done
# Adobe-style inverted CMYK without a profile: ImageMagick writes YCCK (Adobe
# transform 2); GraphicsMagick writes ImageMagick's CMYK samples as they are
# (transform 0).
"$im" "$out/source.png" -colorspace CMYK -quality 92 "$out/ycck.jpg"
"$im" "$out/source.png" -colorspace CMYK -depth 8 "cmyk:$work/source.cmyk"
gm convert -size 64x48 -depth 8 "cmyk:$work/source.cmyk" -quality 92 "$out/cmyk.jpg"

"$im" -size 1x1 'xc:#3366cc' "${png[@]}" "$out/1x1.png"
"$im" "$out/1x1.png" "$work/1x1.ppm"
cjpeg -quality 95 "$work/1x1.ppm" > "$out/1x1.jpg"
# ImageMagick's policy caps a side at 16K pixels: awk writes the ramp and
# GraphicsMagick keeps it as the reference PNG.
LC_ALL=C awk 'BEGIN { printf "P6\n65500 1\n255\n"; for (x = 0; x < 65500; x++) {
  v = int(x * 256 / 65500); printf "%c%c%c", v, 255 - v, int(128 + 100 * sin(x / 700)) } }' > "$work/65500x1.ppm"
gm convert "$work/65500x1.ppm" "$out/65500x1.png"
cjpeg -quality 90 "$work/65500x1.ppm" > "$out/65500x1.jpg"

# mozjpeg's configure takes --with-12bit; the library the program links is 8-bit.
src=$build/_deps/mozjpeg-src
if [ ! -x "$src/configure" ]; then
  echo "no mozjpeg source in $src: configure a build directory first" >&2
  exit 1
fi
cp -a "$src" "$work/mozjpeg12"
(cd "$work/mozjpeg12" && ./configure --with-12bit --disable-shared --quiet >/dev/null && make -j"$(nproc)" cjpeg >/dev/null)
"$work/mozjpeg12/cjpeg" -quality 90 -baseline "$work/source.ppm" > "$out/12bit.jpg"
ls -l "$out"
