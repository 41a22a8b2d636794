#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Installs the project into a scratch prefix, checks where each file lands,
# builds the example against it twice, with find_package and with
# `pkg-config --static`, and runs both on the sample images.
# LINK_FLAGS in the environment is added to the pkg-config link.
set -euo pipefail
build=$1
src=$2
shift 2  # the rest goes to the example's configure step
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "$*" >&2; exit 1; }
for f in bin/imgslim share/man/man1/imgslim.1.gz share/bash-completion/completions/imgslim \
         include/compressor/ImageCompressor.hpp include/compressor/Version.hpp; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
[ -x "$prefix/bin/imgslim" ] || fail "bin/imgslim is not executable"
"$prefix/bin/imgslim" --version | head -1 | grep -qx 'imgslim [0-9]*\.[0-9]*\.[0-9]*' || fail "installed --version"
pc=$(find "$prefix" -name compressor.pc)
[ "$(printf '%s\n' "$pc" | wc -l)" = 1 ] && [ "$(basename "$(dirname "$pc")")" = pkgconfig ] || fail "compressor.pc: $pc"
grep -qx "prefix=$prefix" "$pc" || fail "compressor.pc does not name the prefix: $(head -1 "$pc")"

magic() { od -An -tx1 -N4 "$1" | tr -d ' \n'; }
check_example() {
  local program=$1
  rm -f "$work"/out.*
  "$program" "$src/samples/photo.jpg" "$work/out.jpg"
  [ "$(magic "$work/out.jpg" | cut -c1-6)" = ffd8ff ] || fail "$program: no JPEG"
  "$program" "$src/samples/plasma.png" "$work/out.png" PNG
  [ "$(magic "$work/out.png")" = 89504e47 ] || fail "$program: no PNG"
  "$program" "$src/samples/shapes.png" "$work/out.webp" JPEG 80 --webp
  [ "$(magic "$work/out.webp")" = 52494646 ] || fail "$program: no WebP"
  # The result must not link any libjpeg but the bundled one.
  if ldd "$program" | grep -q libjpeg; then
    fail "$program links a shared libjpeg"
  fi
}

cmake -S "$src/examples" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$work/build" >/dev/null
check_example "$work/build/compress_bytes"

# Without CMake: only what pkg-config says (the prefix's own .pc file first).
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
read -r -a cflags <<<"$(pkg-config --cflags --static compressor)"
read -r -a libs <<<"$(pkg-config --libs --static compressor)"
read -r -a extra <<<"${LINK_FLAGS:-}"
"${CXX:-c++}" -std=c++20 -O2 "${cflags[@]}" "$src/examples/compress_bytes.cpp" -o "$work/compress_bytes_pc" \
  "${libs[@]}" "${extra[@]}"
check_example "$work/compress_bytes_pc"
echo "installed package works"
