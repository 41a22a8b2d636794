#!/usr/bin/env bash
# Installs the library into a scratch prefix, builds the example against it
# with find_package, and runs it on the sample images.
set -euo pipefail
build=$1
src=$2
shift 2  # the rest goes to the example's configure step
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$src/examples" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$work/build" >/dev/null

magic() { od -An -tx1 -N4 "$1" | tr -d ' \n'; }
"$work/build/compress_bytes" "$src/samples/photo.jpg" "$work/out.jpg"
[ "$(magic "$work/out.jpg")" = ffd8ffe0 ] || [ "$(magic "$work/out.jpg" | cut -c1-6)" = ffd8ff ]
"$work/build/compress_bytes" "$src/samples/plasma.png" "$work/out.png" PNG
[ "$(magic "$work/out.png")" = 89504e47 ]
"$work/build/compress_bytes" "$src/samples/shapes.png" "$work/out.webp" JPEG 80 --webp
[ "$(magic "$work/out.webp")" = 52494646 ]
# The result must not link any libjpeg but the bundled one.
if ldd "$work/build/compress_bytes" | grep -q libjpeg; then
  echo "compress_bytes links a shared libjpeg" >&2
  exit 1
fi
echo "installed package works"
