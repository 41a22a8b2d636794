#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Runs two builds of imgslim over the same images with a set of option
# combinations and compares what they wrote and said: every output file
# byte for byte, and standard error. For checking that a change to the code
# leaves results as they were.
#
#   bench/same_output.sh OLD_IMGSLIM NEW_IMGSLIM [IMAGES_DIR...]
#
# Without image folders, samples/ and tests/data are used. Each option set
# runs over the folder and, for the bytes call, over each image streamed
# through standard input and output. Prints one line per option set (same /
# differs) and the differences; exit status 1 when any set differs.
set -euo pipefail
old=$(realpath "$1")
new=$(realpath "$2")
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
inputs=("$@")
((${#inputs[@]})) || inputs=("$root/samples" "$root/tests/data")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/in"
for dir in "${inputs[@]}"; do
  for f in "$dir"/*; do
    case "${f,,}" in *.png|*.jpg|*.jpeg) cp "$f" "$work/in/" ;; esac
  done
done

sets=(
  ""
  "-q 60"
  "-q 65-90"
  "--webp"
  "--keep-metadata"
  "--long-edge 64"
  "--target 70"
  "--max-size 20k"
  "--format webp"
  "--format avif"
  "--format jxl"
  "--format jpeg"
  "--format png"
  "--format webp --lossless"
  "--format jxl --lossless"
  "--format webp --target 75"
  "--format auto --target 70"
)
status=0
for set in "${sets[@]}"; do
  name=$(echo "set${set// /_}" | tr -c 'A-Za-z0-9_.\n-' '_')
  for side in old new; do
    out="$work/$side/$name"
    mkdir -p "$out"
    bin=$old
    [ "$side" = new ] && bin=$new
    # shellcheck disable=SC2086
    (cd "$work/in" && "$bin" -k -j 1 -f -o "$out" $set . >/dev/null 2>"$work/$side/$name.err") || true
    sed -i "s|$work/$side/||g" "$work/$side/$name.err"
  done
  if diff -r "$work/old/$name" "$work/new/$name" >"$work/diff" 2>&1 &&
     diff "$work/old/$name.err" "$work/new/$name.err" >>"$work/diff" 2>&1; then
    echo "same:    ${set:-(defaults)}"
  else
    echo "differs: ${set:-(defaults)}"
    sed 's/^/    /' "$work/diff"
    status=1
  fi
done
# The stream route (the bytes call): each image through standard input and
# output, its result and standard error compared.
stream_sets=(
  ""
  "-q 60"
  "-q 0"
  "--webp"
  "--keep-metadata"
  "--long-edge 64"
  "--target 70"
  "--max-size 20k"
  "--webp --target 70"
  "--format jpeg"
  "--format png"
  "--format webp"
  "--format avif"
  "--format jxl"
  "--format jxl --lossless"
  "--format webp --target 75"
)
for set in "${stream_sets[@]}"; do
  name=$(echo "stream${set// /_}" | tr -c 'A-Za-z0-9_.\n-' '_')
  for side in old new; do
    out="$work/$side/$name"
    mkdir -p "$out"
    bin=$old
    [ "$side" = new ] && bin=$new
    for f in "$work/in"/*; do
      base=$(basename "$f")
      # shellcheck disable=SC2086
      "$bin" $set - <"$f" >"$out/$base.out" 2>"$out/$base.err" || echo "exit $?" >>"$out/$base.err"
    done
  done
  if diff -r "$work/old/$name" "$work/new/$name" >"$work/diff" 2>&1; then
    echo "same:    stream ${set:-(defaults)}"
  else
    echo "differs: stream ${set:-(defaults)}"
    sed 's/^/    /' "$work/diff"
    status=1
  fi
done
exit $status
