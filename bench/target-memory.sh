#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Peak resident memory of --target and --max-size against a fixed quality of
# the same format, on a 12 MP photo-like image made with ImageMagick:
#   bench/target-memory.sh [--bin PATH] [--bound 3]
# Prints one line per run and the ratio to the format's fixed-quality run;
# exits 1 when a ratio is above the bound (the README's: 3).
set -euo pipefail
bin=build/imgslim
bound=3
while [ $# -gt 0 ]; do
  case $1 in
    --bin) bin=$2; shift 2 ;;
    --bound) bound=$2; shift 2 ;;
    *) echo "usage: $0 [--bin PATH] [--bound N]" >&2; exit 2 ;;
  esac
done
bin=$(realpath "$bin")
work=$(mktemp -d "${TMPDIR:-/tmp}/imgslim-memory.XXXXXX")
trap 'rm -rf "$work"' EXIT
convert -seed 7 -size 4000x3000 plasma:fractal -blur 0x1 -quality 92 "$work/photo.jpg"

# Peak RSS in KiB of one run (its own process only: a child's is not added).
peak() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys
subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
PY
}

failed=0
for format in jpeg webp avif; do
  fixed=
  for goal in "-q 80" "--target 70" "--max-size 500k"; do
    fmt=()
    [ "$format" = jpeg ] || fmt=(--format "$format")
    rm -rf "$work/out"
    # shellcheck disable=SC2086  # the goal is two words
    kib=$(peak "$bin" "$work/photo.jpg" -f -o "$work/out" "${fmt[@]}" $goal)
    [ -n "$fixed" ] || fixed=$kib
    ratio=$(awk "BEGIN{printf \"%.2f\", $kib / $fixed}")
    printf '%-5s %-16s peak %7.1f MiB  %s x the fixed quality\n' "$format" "$goal" "$(awk "BEGIN{print $kib / 1024}")" "$ratio"
    awk "BEGIN{exit !($ratio > $bound)}" && failed=1
  done
done
[ "$failed" = 0 ] || { echo "above ${bound}x" >&2; exit 1; }
