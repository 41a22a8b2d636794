#!/usr/bin/env bash
# Fuzzes each target for SECONDS (default 300) in a clang build with
# AddressSanitizer and UndefinedBehaviorSanitizer (build-fuzz/, or
# $FUZZ_BUILD_DIR). New inputs are kept in the build tree's corpus for the
# next run; a finding is written beside it as crash-*/leak-*/oom-* and ends
# the script with a failure.
set -euo pipefail
seconds=${1:-300}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
"$root/scripts/install-deps.sh"
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DIMGSLIM_FUZZ=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_bytes fuzz_quality
seeds_bytes=("$root/fuzz/seeds/bytes" "$root/tests/data" "$root/tests/data/jpeg" "$root/tests/data/regressions"
             "$root/tests/data/corpus/pngsuite" "$root/tests/data/corpus/png-crashers")
seeds_quality=("$root/fuzz/seeds/quality")
status=0
for target in bytes quality; do
  corpus=$build/fuzz/corpus-$target
  mkdir -p "$corpus"
  seeds="seeds_$target[@]"
  log=$build/fuzz/fuzz_$target.log
  echo "fuzz_$target: $seconds s"
  if ! "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$build/fuzz/" "$corpus" "${!seeds}" >"$log" 2>&1; then
    status=1
    grep -E 'ERROR|SUMMARY|artifact' "$log" || tail -20 "$log"
  fi
  grep -E '^Done|stat::number_of_executed_units|stat::peak_rss_mb|cov:.*DONE' "$log" || tail -5 "$log"
done
exit "$status"
