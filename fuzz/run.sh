#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Fuzzes each target (default: all of them; or those named after SECONDS) for
# SECONDS (default 300), side by side at the lowest priority, in a clang build
# with AddressSanitizer and UndefinedBehaviorSanitizer (build-fuzz/, or
# $FUZZ_BUILD_DIR). New inputs are kept in the build tree's corpus for the
# next run; a finding is written beside it as crash-*/leak-*/oom-*/timeout-*
# and ends the script with a failure.
set -euo pipefail
seconds=${1:-300}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(bytes jpeg quality gif tiff heif manifest png_optimize)
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
"$root/scripts/install-deps.sh"
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DIMGSLIM_FUZZ=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"
seeds_bytes=("$root/fuzz/seeds/bytes" "$root/tests/data" "$root/tests/data/jpeg" "$root/tests/data/regressions"
             "$root/tests/data/corpus/pngsuite" "$root/tests/data/corpus/png-crashers")
seeds_jpeg=("$root/fuzz/seeds/jpeg" "$root/tests/data/jpeg" "$root/tests/data")
seeds_quality=("$root/fuzz/seeds/quality")
seeds_png_optimize=("$root/fuzz/seeds/png_optimize" "$root/tests/data/corpus/pngsuite" "$root/tests/data/corpus/png-crashers")
seeds_manifest=("$root/fuzz/seeds/manifest")
seeds_gif=("$root/fuzz/seeds/gif")
seeds_tiff=("$root/fuzz/seeds/tiff")
seeds_heif=("$root/fuzz/seeds/heif" "$root/tests/data/heif")
# Leaks in Debian's libraries that we cannot fix (see the file).
export LSAN_OPTIONS="suppressions=$root/fuzz/lsan-suppressions.txt${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
pids=()
for target in "${targets[@]}"; do
  corpus=$build/fuzz/corpus-$target
  mkdir -p "$corpus"
  seeds="seeds_$target[@]"
  echo "fuzz_$target: $seconds s, log in $build/fuzz/fuzz_$target.log"
  nice -n 19 "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=600 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$build/fuzz/" "$corpus" "${!seeds}" >"$build/fuzz/fuzz_$target.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  log=$build/fuzz/fuzz_${targets[$i]}.log
  if ! wait "${pids[$i]}"; then
    status=1
    grep -E 'ERROR|SUMMARY|artifact' "$log" || tail -20 "$log"
  fi
  echo "fuzz_${targets[$i]}:"
  grep -E '^Done|stat::number_of_executed_units|stat::peak_rss_mb' "$log" || tail -5 "$log"
  grep -E '^#[0-9]+' "$log" | tail -1
done
exit "$status"
