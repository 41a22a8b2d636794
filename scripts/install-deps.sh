#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Installs what building, testing and running imgslim needs on Debian 12,
# and any further Debian packages named as arguments.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  build-essential cmake make pkg-config nasm
  libspng-dev libwebp-dev libcli11-dev uuid-dev libutf8proc-dev zlib1g-dev liblcms2-dev libswscale-dev
  # Input formats: GIF, and TIFF linked from its static archive.
  libgif-dev libtiff-dev
  # Lossless PNG: zopfli at the top effort (libdeflate is built from source).
  libzopfli-dev
  # The codec libraries built from Debian's sources (scripts/build-deps.sh):
  # fetching them, and what they link from Debian.
  python3 xz-utils libbrotli-dev libdav1d-dev libde265-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  pngquant
  # Peers in the formats benchmark (bench/formats.py).
  libavif-bin libjxl-tools webp
  # Packages (cpack -G DEB with dpkg-shlibdeps, lintian's verdict in their
  # test) and the manual page's test.
  dpkg-dev file man-db groff-base lintian
  imagemagick libimage-exiftool-perl libgs-common
  # Input fixtures and their reference decoders: heif-enc and heif-convert, tiffset.
  libheif-examples libtiff-tools
  # Sharding a file list in the batch tests.
  parallel
  # The review page's test: loaded and screenshotted in a headless browser.
  chromium
  # The fuzz build (fuzz/, .ci/run): clang with libFuzzer and the sanitizer runtimes.
  clang-14 libclang-rt-14-dev
)
packages+=("$@")
# The mozjpeg source is fetched with npm; any npm on PATH will do.
command -v npm >/dev/null 2>&1 || packages+=(npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
