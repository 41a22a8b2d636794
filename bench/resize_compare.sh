#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Compares resamplers for downscaling photographs in linear light: quality
# against ImageMagick's 16-bit linear-light Lanczos (PSNR, and SSIMULACRA2
# when the build directory has resize_score), CPU time of the resize alone
# (best of 3, one thread) and the peak memory the resize adds. A second
# table runs the library from the JPEG file: full decode and resize against
# decode_resized's shrink-on-load, CPU time and peak RSS of the process.
# Needs libvips-dev, libswscale-dev, libstb-dev, imagemagick and
# plasma-workspace-wallpapers.
#   bench/resize_compare.sh WORKDIR [BUILD_DIR]
# with `cmake --build BUILD_DIR --target resize_rss resize_score` done first;
# RESAMPLERS=0 leaves out the first table.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:?usage: resize_compare.sh WORKDIR [BUILD_DIR]}
build=${2:-$root/build}
mkdir -p "$work"
im=/usr/bin/convert
g++ -std=c++20 -O2 -I"$root/compressor/src" -I"$root/compressor/include" "$root/bench/resize_compare.cpp" \
  "$root/compressor/src/resize/Resize.cpp" -o "$work/resize_compare" \
  $(pkg-config --cflags --libs vips libswscale libavutil)
wall=/usr/share/wallpapers
photos=(SafeLanding/contents/images/5120x2880 FallenLeaf/contents/images/2560x1600 Path/contents/images/2560x1600)
methods=(stb-mitchell stb-catmullrom vips-lanczos3 swscale-lanczos imgslim)

score() {  # reference distorted.ppm
  if [[ -x $build/bench/resize_score ]]; then
    "$im" "$2" "$2.png"
    "$build/bench/resize_score" "$1" "$2.png"
  else
    echo nan
  fi
}
psnr() { compare -metric PSNR "$1" "$2" null: 2>&1 || true; }

ref_for() {  # name width height edge -> reference path, and w h on stdout
  local name=$1 width=$2 height=$3 edge=$4 w h
  if ((width >= height)); then
    w=$edge h=$(( (height * edge * 2 + width) / (2 * width) ))
  else
    h=$edge w=$(( (width * edge * 2 + height) / (2 * height) ))
  fi
  local ref=$work/$name-$edge-ref.png
  [[ -f $ref ]] || "$im" "$work/$name.ppm" -colorspace RGB -filter Lanczos -resize "${w}x${h}!" -colorspace sRGB "$ref"
  echo "$ref $w $h"
}

for photo in "${photos[@]}"; do
  name=${photo%%/*}
  [[ -f $work/$name.ppm ]] || "$im" "$wall/$photo.jpg" -strip -type TrueColor -depth 8 "ppm:$work/$name.ppm" 2>/dev/null
done
[[ ${RESAMPLERS:-1} == 0 ]] || printf '| photo | output | method | PSNR dB | SSIMULACRA2 | CPU ms | ms/input MP | ms/output MP | extra peak MB |\n|---|---|---|---|---|---|---|---|---|\n'
for photo in "${photos[@]}"; do
  [[ ${RESAMPLERS:-1} == 0 ]] && break
  name=${photo%%/*}
  read -r width height < <(identify -format '%w %h\n' "$work/$name.ppm")
  for edge in 2048 1024; do
    read -r ref w h < <(ref_for "$name" "$width" "$height" "$edge")
    for m in "${methods[@]}"; do
      out=$work/$name-$edge-$m.ppm
      # Memory from a single run; time from the best of three.
      mem=$("$work/resize_compare" "$m" "$work/$name.ppm" "$w" "$h" "$out" 1 | sed 's/.*extra_peak_kb=//')
      line=$("$work/resize_compare" "$m" "$work/$name.ppm" "$w" "$h" "$out" 3)
      ms=$(sed 's/.* ms=\([^ ]*\).*/\1/' <<<"$line")
      awk -v n="$name" -v s="${width}x${height}->${w}x${h}" -v m="$m" -v p="$(psnr "$out" "$ref")" \
        -v q="$(score "$ref" "$out")" -v ms="$ms" -v kb="$mem" -v inmp="$(( width * height ))" -v outmp="$(( w * h ))" \
        'BEGIN { printf "| %s | %s | %s | %.2f | %.2f | %.1f | %.1f | %.1f | %.1f |\n", n, s, m, p, q, ms, ms / (inmp / 1e6), ms / (outmp / 1e6), kb / 1024 }'
    done
  done
done

[[ -x $build/bench/resize_rss ]] || exit 0
printf '\n| photo | output | library path | PSNR dB | SSIMULACRA2 | CPU ms (process) | peak RSS MB |\n'
printf '|---|---|---|---|---|---|---|\n'
for photo in "${photos[@]}"; do
  name=${photo%%/*}
  read -r width height < <(identify -format '%w %h\n' "$work/$name.ppm")
  for edge in 2048 1024 512; do
    read -r ref w h < <(ref_for "$name" "$width" "$height" "$edge")
    for mode in full shrink; do
      out=$work/$name-$edge-lib-$mode.ppm
      /usr/bin/time -f '%U %S %M' -o "$work/time" "$build/bench/resize_rss" "$wall/$photo.jpg" "$edge" "$mode" "$out" >/dev/null
      read -r user sys rss < "$work/time"
      awk -v n="$name" -v s="${width}x${height}->${w}x${h}" -v m="$mode" -v p="$(psnr "$out" "$ref")" \
        -v q="$(score "$ref" "$out")" -v cpu="$(awk -v u="$user" -v s="$sys" 'BEGIN { print (u + s) * 1000 }')" -v kb="$rss" \
        'BEGIN { printf "| %s | %s | %s | %.2f | %.2f | %.0f | %.1f |\n", n, s, m, p, q, cpu, kb / 1024 }'
    done
  done
done
