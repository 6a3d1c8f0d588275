#!/usr/bin/env bash
# Runs every benchmark program of a build directory once.
# ZORV_BENCH_SMALL=1 makes each use small data (a smoke run; no timing decides anything).
set -euo pipefail
build=${1:-build/release}
found=0
while IFS= read -r -d '' bench; do
  found=1
  echo "-- $(basename "$bench")"
  "$bench" --benchmark_counters_tabular=true
done < <(find "$build" -type f -name '*_bench' -perm -u+x -print0 | sort -z)
[ "$found" = 1 ] || echo "no benchmarks built"
