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

# The idle service run: 10 s on small data (a smoke run), else 60 s. Its
# figures are printed, never judged here; a host that cannot run it (no root,
# no namespaces) says so and the run goes on.
echo "-- idle_service"
idle_seconds=60
[ "${ZORV_BENCH_SMALL:-0}" = 1 ] && idle_seconds=10
bash "$(dirname "$0")/../tests/bench/idle_service.sh" "$idle_seconds" "$build" \
  || echo "idle_service did not run (status $?)"
# The same with a heartbeat every second to the loopback server.
echo "-- idle_service --heartbeat"
bash "$(dirname "$0")/../tests/bench/idle_service.sh" --heartbeat "$idle_seconds" "$build" \
  || echo "idle_service --heartbeat did not run (status $?)"

# The stand-alone survey against the standard tools on this host (three
# rounds, one on small data); its figures are printed, never judged here.
echo "-- survey_vs_tools"
bash "$(dirname "$0")/../tests/bench/survey_vs_tools.sh" "$build" \
  || echo "survey_vs_tools did not run (status $?)"
