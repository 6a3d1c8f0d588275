#!/usr/bin/env bash
# Installs what is missing, builds Release and runs the stand-alone survey as
# root: the archive, HostSurvey.tar, lands in the project root. Arguments are
# passed on to the survey (`bash scripts/run.sh --only-host-info`, say).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$(nproc)" --target agent
exec build/release/agent/agent.exe survey "$@"
