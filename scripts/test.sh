#!/usr/bin/env bash
# Installs what is missing, builds Release and runs every test, then builds
# with AddressSanitizer + UndefinedBehaviorSanitizer and runs the unit tests again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
echo "== Release build"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$jobs"
echo "== Release tests"
(cd build/release && ctest --output-on-failure -j "$jobs" --timeout 600)

echo "== Benchmarks (smoke run on small data)"
ZORV_BENCH_SMALL=1 bash scripts/bench.sh build/release

echo "== The tree as a CMake subproject (BUILD_TESTING off)"
sub=$(mktemp -d)
trap 'rm -rf "$sub"' EXIT
cat > "$sub/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(parent LANGUAGES C CXX)
set(BUILD_TESTING OFF)
add_subdirectory("$PWD" zorv)
CMAKE
cmake -S "$sub" -B "$sub/build" -G Ninja -DCMAKE_BUILD_TYPE=Release > "$sub/configure.log" || { cat "$sub/configure.log"; exit 1; }
cmake --build "$sub/build" -j "$jobs" > "$sub/build.log" || { tail -50 "$sub/build.log"; exit 1; }
echo "subproject configures and builds"

echo "== Sanitizer build"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_SANITIZE=ON
cmake --build build/asan -j "$jobs"
echo "== Unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build/asan && ctest --output-on-failure -j "$jobs" -L unit --timeout 900)
echo "== All tests passed"
