#!/usr/bin/env bash
# Installs what is missing, builds Release and runs every test, runs the
# benchmarks on small data, builds the libraries as a CMake subproject, builds
# the self-contained i386 executable and runs its 32-bit unit tests and the
# end-to-end tests against it under qemu-i386, then builds with
# AddressSanitizer + UndefinedBehaviorSanitizer and runs the unit tests again.
# Each phase prints its time ("== <phase> took N s"), and each part of the
# i386 phase its own ("-- <part> took N s").
#
# ZORV_CCACHE=0 builds without ccache (the cache lives outside the clone:
# CCACHE_DIR, by default ~/.cache/ccache).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
binfmt_added=""
# The 32-bit unit test targets of build/i386.
i386_unit_targets=zorv_i386_unit_tests
phase_name=""
phase_start=$SECONDS
summary=()
phase_steps=()
step_name=""
step_start=$SECONDS
# A timed part of the current phase ("-- <step> took N s", also in the summary).
step() {
  end_step
  step_name=$1
  step_start=$SECONDS
  if [ -n "$step_name" ]; then echo "-- $phase_name: $step_name"; fi
}
end_step() {
  if [ -n "$step_name" ]; then
    local took=$((SECONDS - step_start))
    echo "-- $step_name took $took s"
    phase_steps+=("$(printf '%6d s    %s' "$took" "$step_name")")
  fi
  step_name=""
}
phase() {
  end_step
  if [ -n "$phase_name" ]; then
    local took=$((SECONDS - phase_start))
    echo "== $phase_name took $took s"
    summary+=("$(printf '%6d s  %s' "$took" "$phase_name")")
    summary+=(${phase_steps[@]+"${phase_steps[@]}"})
  fi
  phase_steps=()
  phase_name=$1
  phase_start=$SECONDS
  if [ -n "$phase_name" ]; then echo "== $phase_name"; fi
}
finish() {
  local rc=$?
  if [ -n "$binfmt_added" ]; then bash scripts/i386-binfmt.sh off || true; fi
  if [ -n "$step_name" ]; then
    echo "-- $step_name took $((SECONDS - step_start)) s (failed)"
  fi
  if [ -n "$phase_name" ]; then
    echo "== $phase_name took $((SECONDS - phase_start)) s (failed)"
    summary+=(${phase_steps[@]+"${phase_steps[@]}"})
  fi
  if ((${#summary[@]})); then
    echo "== Phase times"
    printf '%s\n' "${summary[@]}"
    printf '%6d s  total\n' "$SECONDS"
  fi
  exit "$rc"
}
trap finish EXIT

phase "Setup"
bash scripts/setup.sh

# Settings shared by every build of this script: unity batches of 16 sources
# (on two cores a cold Release build takes 774 s against 898 s with CMake's
# default of 8) and, when installed, ccache.
common=(-G Ninja -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16)
if [ "${ZORV_CCACHE:-1}" != 0 ] && command -v ccache > /dev/null; then
  common+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  # Hits across clones: paths under the clone count from its top.
  export CCACHE_BASEDIR="$PWD"
  ccache --zero-stats > /dev/null
fi

phase "Release build"
cmake -S . -B build/release "${common[@]}" -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$jobs"

phase "Release tests (all)"
(cd build/release && ctest --output-on-failure -j "$jobs" --timeout 600)

phase "Benchmarks (smoke run on small data)"
ZORV_BENCH_SMALL=1 bash scripts/bench.sh build/release

# Every library target, configured and built with BUILD_TESTING off inside a
# parent project. It checks the CMake side (targets, include paths, nothing
# that needs the test packages), so it compiles without optimisation.
phase "The tree as a CMake subproject (BUILD_TESTING off)"
# A fixed folder in the clone, so that a warm ccache serves it too.
sub=build/subproject
rm -rf "$sub"
mkdir -p "$sub"
cat > "$sub/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(parent LANGUAGES C CXX)
set(BUILD_TESTING OFF)
add_subdirectory("$PWD" zorv)
CMAKE
cmake -S "$sub" -B "$sub/build" "${common[@]}" -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-O0 \
  > "$sub/configure.log" || { cat "$sub/configure.log"; exit 1; }
cmake --build "$sub/build" -j "$jobs" > "$sub/build.log" || { tail -50 "$sub/build.log"; exit 1; }
echo "subproject configures and builds"

# The shipped form: the static i386 executable (scripts/build-i386.sh), its
# 32-bit unit tests under qemu-i386 (CTest's emulator prefix), then the
# native Release build's end-to-end tests against it. The kernel must run
# i386 executables for those: scripts/i386-binfmt.sh does nothing where they
# run already, else registers qemu-i386 with binfmt_misc, and fails the phase
# with the reason when neither works. A registration made here is removed at
# the end of the phase (or of the script, when it fails).
phase "Self-contained i386 executable"
i386_exe=$PWD/build/i386/agent/agent.exe
step "build (scripts/build-i386.sh)"
bash scripts/build-i386.sh
step "32-bit unit tests: build"
cmake --build build/i386 -j "$jobs" --target "$i386_unit_targets"
step "32-bit unit tests: run under qemu-i386"
ctest --test-dir build/i386 --output-on-failure -j "$jobs" -L unit --timeout 900
step "kernel runs i386 executables"
binfmt=$(bash scripts/i386-binfmt.sh on "$i386_exe" -V)
echo "$binfmt"
if [ "$binfmt" = "binfmt: registered" ]; then binfmt_added=1; fi
step "end-to-end tests against the i386 executable"
(
  cd build/release
  export ZORV_AGENT_EXE=$i386_exe ZORV_AGENT_EMULATED=1
  ctest --output-on-failure -j "$jobs" -L e2e --timeout 900
  # The command-line and shipped-trust tests carry the unit label; by name.
  ctest --output-on-failure -j "$jobs" -R '^(CommandLineProgram|ShippedTrust)\.' --timeout 600
)
if [ -n "$binfmt_added" ]; then
  bash scripts/i386-binfmt.sh off
  binfmt_added=""
fi

# -O1 -g1: line numbers in sanitizer reports, at a fraction of the compile
# time of -O2 -g. The test programs are linked at a fixed address (-no-pie):
# a position-independent one with the sanitizers' instrumented globals spends
# most of a second rewriting millions of addresses at every start, and the
# unit tests start one process per test.
phase "Sanitizer build"
cmake -S . -B build/asan "${common[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DZORV_SANITIZE=ON -DCMAKE_EXE_LINKER_FLAGS=-no-pie
cmake --build build/asan -j "$jobs"

phase "Unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build/asan && ctest --output-on-failure -j "$jobs" -L unit --timeout 900)

if [ -n "${CCACHE_BASEDIR:-}" ]; then
  phase "ccache"
  ccache --show-stats | grep -Ei "hits|misses|cache size" || true
fi
phase ""
echo "== All tests passed"
