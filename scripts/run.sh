#!/usr/bin/env bash
# Installs what is missing, builds Release and runs the agent's main job.
# Until the stand-alone survey exists, that is the file-hasher benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$(nproc)"
exec build/release/multi_hasher/multi_hasher_bench --benchmark_counters_tabular=true
