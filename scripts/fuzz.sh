#!/usr/bin/env bash
# Coverage-guided fuzzing of the parsers of outside input with AFL++.
#
#   scripts/fuzz.sh TARGET SECONDS     one target (a name of fuzz/targets/*.cpp)
#   scripts/fuzz.sh all SECONDS        every target, side by side
#   scripts/fuzz.sh A,B,C SECONDS      these targets, side by side
#   scripts/fuzz.sh list               the target names
#
# Builds build/fuzz (-DZORV_FUZZ=ON: every library with g++'s trace-pc
# coverage, one persistent-mode program per target) when needed, then runs
# afl-fuzz on the target's seed corpus (fuzz/corpus/TARGET) for SECONDS with
# its output under build/fuzz-out/TARGET (an earlier output there is moved
# to TARGET.prev). A run longer than one second or memory above 256 MiB is a
# finding, like a crash. At the end it prints executions, rate and findings.
#
# Environment:
#   ZORV_FUZZ_JOBS       targets run at once by `all` (default 4)
#   ZORV_FUZZ_CPUS       cores to pin afl-fuzz to with taskset (e.g. 4-7; default: not pinned)
#   ZORV_FUZZ_MAX_EXECS  stop a target after this many executions as well (default: no bound)
#
# AFL++ (Debian package afl++) is installed here when missing, not by
# scripts/setup.sh: normal builds and CI do not need it.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t targets < <(find fuzz/targets -name '*.cpp' -printf '%f\n' | sed 's/\.cpp$//' | sort)

usage() {
    echo "usage: $0 TARGET[,TARGET...]|all SECONDS   (targets: ${targets[*]})" >&2
    exit 2
}

if [[ ${1:-} == list ]]; then
    printf '%s\n' "${targets[@]}"
    exit 0
fi
[[ $# -eq 2 && $2 =~ ^[0-9]+$ && $2 -gt 0 ]] || usage
what=$1
seconds=$2
if [[ $what == all ]]; then
    chosen=("${targets[@]}")
else
    IFS=, read -r -a chosen <<<"$what"
    for target in "${chosen[@]}"; do
        [[ " ${targets[*]} " == *" $target "* ]] || usage
    done
fi

if ! command -v afl-fuzz >/dev/null || [[ ! -f /usr/lib/afl/afl-compiler-rt.o ]]; then
    echo "fuzz: installing afl++"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q </dev/null
    apt-get install -y -q --no-install-recommends afl++ </dev/null
fi

build=build/fuzz
pin=()
if [[ -n ${ZORV_FUZZ_CPUS:-} ]]; then
    pin=(taskset -c "$ZORV_FUZZ_CPUS")
fi
"${pin[@]}" cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_FUZZ=ON >/dev/null
"${pin[@]}" cmake --build "$build" -j "${ZORV_FUZZ_JOBS:-4}" --target "${chosen[@]/#/fuzz_}"

export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1
export AFL_NO_WARN_INSTABILITY=1

# Runs one target; its afl-fuzz log goes to build/fuzz-out/TARGET.log.
run_one() {
    local target=$1 out=build/fuzz-out/$1
    mkdir -p build/fuzz-out
    if [[ -e $out ]]; then
        rm -rf "$out.prev"
        mv "$out" "$out.prev"
    fi
    # The fixture roots of the targets that read host files: in memory when
    # /dev/shm is there (a disk file rewritten per input costs most of a run).
    local tmp=$out/tmp
    if [[ -d /dev/shm && -w /dev/shm ]]; then
        tmp=/dev/shm/zorv-fuzz-$target
        rm -rf "$tmp"
    fi
    mkdir -p "$tmp"
    local limit=()
    if [[ -n ${ZORV_FUZZ_MAX_EXECS:-} ]]; then
        limit=(-E "$ZORV_FUZZ_MAX_EXECS")
    fi
    TMPDIR=$(realpath "$tmp") "${pin[@]}" afl-fuzz -i "fuzz/corpus/$target" -o "$out" -V "$seconds" "${limit[@]}" \
        -m 256 -t 1000 -- "$build/fuzz/fuzz_$target" >"$out.log" 2>&1 || {
        echo "fuzz: afl-fuzz $target failed (exit $?); the end of $out.log:" >&2
        tail -20 "$out.log" >&2
        return 1
    }
    [[ $tmp == /dev/shm/* ]] && rm -rf "$tmp"
    return 0
}

# One line of figures from a target's fuzzer_stats.
report() {
    local target=$1 stats=build/fuzz-out/$1/default/fuzzer_stats
    if [[ ! -f $stats ]]; then
        printf '%-16s no statistics (see build/fuzz-out/%s.log)\n' "$target" "$target"
        return
    fi
    awk -v t="$target" -F' *: *' '
        { v[$1] = $2 }
        END {
            run = v["run_time"] > 0 ? v["run_time"] : 1
            printf "%-16s %12d execs %7d s %9.0f execs/s  crashes %d  hangs %d  corpus %d  edges %d\n",
                t, v["execs_done"], run, v["execs_done"] / run, v["saved_crashes"], v["saved_hangs"],
                v["corpus_count"], v["edges_found"]
        }' "$stats"
}

status=0
if [[ ${#chosen[@]} -eq 1 ]]; then
    run_one "${chosen[0]}" || status=1
else
    jobs_max=${ZORV_FUZZ_JOBS:-4}
    for target in "${chosen[@]}"; do
        while (($(jobs -rp | wc -l) >= jobs_max)); do wait -n || status=1; done
        echo "fuzz: $target for $seconds s"
        run_one "$target" &
    done
    while (($(jobs -rp | wc -l) > 0)); do wait -n || status=1; done
fi

echo "== Fuzzing results (findings under build/fuzz-out/TARGET/default/{crashes,hangs})"
findings=0
for target in "${chosen[@]}"; do
    report "$target"
    stats=build/fuzz-out/$target/default/fuzzer_stats
    if [[ -f $stats ]]; then
        n=$(awk -F' *: *' '$1 == "saved_crashes" || $1 == "saved_hangs" { s += $2 } END { print s + 0 }' "$stats")
        findings=$((findings + n))
    fi
done
if ((findings > 0)); then
    echo "fuzz: $findings findings"
    status=1
fi
exit $status
