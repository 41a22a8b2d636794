#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Compares resamplers for downscaling photographs in linear light: quality
# against ImageMagick's 16-bit linear-light Lanczos, CPU time of the resize
# alone (best of 3, one thread) and the peak memory the resize adds.
# Needs libvips-dev, libswscale-dev, libstb-dev, imagemagick and
# plasma-workspace-wallpapers.
#   bench/resize_compare.sh [WORKDIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d)}
mkdir -p "$work"
im=/usr/bin/convert
g++ -std=c++20 -O2 -I"$root/compressor/src" -I"$root/compressor/include" "$root/bench/resize_compare.cpp" \
  "$root/compressor/src/resize/Resize.cpp" -o "$work/resize_compare" \
  $(pkg-config --cflags --libs vips libswscale libavutil)
wall=/usr/share/wallpapers
methods=(stb-mitchell stb-catmullrom vips-lanczos3 swscale-lanczos imgslim)
printf '| photo | output | method | PSNR dB | ms | ms/input MP | ms/output MP | extra peak MB |\n'
printf '|---|---|---|---|---|---|---|---|\n'
for photo in SafeLanding/contents/images/5120x2880 FallenLeaf/contents/images/2560x1600 Path/contents/images/2560x1600; do
  name=${photo%%/*}
  "$im" "$wall/$photo.jpg" -strip -type TrueColor -depth 8 "ppm:$work/$name.ppm" 2>/dev/null
  read -r width height < <(identify -format '%w %h\n' "$work/$name.ppm")
  for edge in 2048 1024; do
    w=$edge
    h=$(( (height * edge * 2 + width) / (2 * width) ))
    ref=$work/$name-$edge-ref.png
    "$im" "$work/$name.ppm" -colorspace RGB -filter Lanczos -resize "${w}x${h}!" -colorspace sRGB "$ref"
    for m in "${methods[@]}"; do
      out=$work/$name-$edge-$m.ppm
      # Memory from a single run; time from the best of three.
      mem=$("$work/resize_compare" "$m" "$work/$name.ppm" "$w" "$h" "$out" 1 | sed 's/.*extra_peak_kb=//')
      line=$("$work/resize_compare" "$m" "$work/$name.ppm" "$w" "$h" "$out" 3)
      ms=$(sed 's/.* ms=\([^ ]*\).*/\1/' <<<"$line")
      psnr=$(compare -metric PSNR "$out" "$ref" null: 2>&1 || true)
      awk -v n="$name" -v s="${width}x${height}->${w}x${h}" -v m="$m" -v p="$psnr" -v ms="$ms" -v kb="$mem" \
        -v inmp="$(( width * height ))" -v outmp="$(( w * h ))" \
        'BEGIN { printf "| %s | %s | %s | %.2f | %.1f | %.1f | %.1f | %.1f |\n", n, s, m, p, ms, ms / (inmp / 1e6), ms / (outmp / 1e6), kb / 1024 }'
    done
  done
done
