#!/usr/bin/env bash
# What an idle service run costs: CPU time and memory of the built agent
# started as a service (`--service`, a config.toml with a loopback api-url)
# from a temporary folder.
#
#   tests/bench/idle_service.sh [SECONDS] [BUILD_DIR]
#
# SECONDS is the measured span (default 60), BUILD_DIR the build holding
# agent/agent.exe (default build/release). The agent runs in a private mount
# namespace (unshare -m) whose identity folder /var/lib/quelnor is a fresh
# tmpfs, so the host's identity file is never read or written. Needs root.
#
# After "Agent has started" is logged and 5 s more, utime+stime come from
# /proc/<pid>/stat at the start and at the end of the span; VmRSS, VmHWM and
# Threads from /proc/<pid>/status at the end. The figures stand beside the
# targets (CPU <= 0.2 % of one core, RSS <= 15 MB) with PASS or OVER; `ps`
# gives the same process's rss and cputime as a cross-check. The exit status
# says only whether the measurement ran, never whether a target was met.
set -euo pipefail

seconds=${1:-60}
build=${2:-build/release}
agent=${AGENT_EXE:-$build/agent/agent.exe}
cpu_target=0.2   # % of one core
rss_target=15    # MB

case "$seconds" in
  '' | *[!0-9]*) echo "idle_service: SECONDS must be a whole number, got '$seconds'" >&2; exit 2 ;;
esac
if [ ! -x "$agent" ]; then
  echo "idle_service: no agent at $agent (build the 'agent' target first)" >&2
  exit 2
fi
if [ "$(id -u)" != 0 ]; then
  echo "idle_service: needs root (a private mount namespace with a tmpfs)" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zorv-idle-XXXXXX")
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2> /dev/null; then
    kill -KILL "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/agent" "$work/layer"
cp "$agent" "$work/agent/agent.exe"
chmod 0755 "$work/agent/agent.exe"
printf 'api-url = "http://127.0.0.1:9"\ninterval = 300\nlog-level = "info"\n' > "$work/agent/config.toml"
chmod 0600 "$work/agent/config.toml"

# Inside the namespace: a tmpfs over /var/lib/quelnor (where it is missing,
# an overlay over /var/lib first, so the real /var/lib gets no new folder),
# then the agent in place of the shell: $! is its pid.
setup='
set -e
if [ ! -d /var/lib/quelnor ]; then
  mount -t tmpfs -o mode=0755 tmpfs "$1/layer"
  mkdir "$1/layer/upper" "$1/layer/work"
  mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=$1/layer/upper,workdir=$1/layer/work" /var/lib
  mkdir -m 0755 /var/lib/quelnor
fi
mount -t tmpfs -o mode=0755 tmpfs /var/lib/quelnor
exec "$1/agent/agent.exe" --service
'
unshare -m --propagation private sh -c "$setup" idle_service "$work" < /dev/null > "$work/stdout" 2> "$work/stderr" &
pid=$!

started=""
for _ in $(seq 1 300); do
  if ! kill -0 "$pid" 2> /dev/null; then break; fi
  if cat "$work"/agent/logs/*.log 2> /dev/null | grep -q "Agent has started"; then
    started=yes
    break
  fi
  sleep 0.1
done
if [ -z "$started" ]; then
  echo "idle_service: the agent did not log \"Agent has started\" within 30 s" >&2
  cat "$work/stdout" "$work/stderr" >&2 || true
  exit 1
fi
sleep 5

ticks() {
  # Fields after the command name's closing parenthesis: utime and stime are
  # the 12th and 13th of them (14 and 15 of the whole line).
  local rest
  rest=$(sed 's/^.*) //' "/proc/$pid/stat")
  awk '{ print $12 + $13 }' <<< "$rest"
}
status_kb() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$pid/status"; }

hz=$(getconf CLK_TCK)
t0=$(ticks)
sleep "$seconds"
if ! kill -0 "$pid" 2> /dev/null; then
  echo "idle_service: the agent ended during the measurement" >&2
  exit 1
fi
t1=$(ticks)
rss_kb=$(status_kb VmRSS)
hwm_kb=$(status_kb VmHWM)
threads=$(status_kb Threads)
anon_kb=$(status_kb RssAnon)
file_kb=$(status_kb RssFile)
read -r ps_rss ps_cputime < <(ps -o rss=,cputime= -p "$pid")

awk -v t0="$t0" -v t1="$t1" -v hz="$hz" -v s="$seconds" -v rss="$rss_kb" -v hwm="$hwm_kb" \
    -v pid="$pid" -v threads="$threads" -v cpu_target="$cpu_target" -v rss_target="$rss_target" '
BEGIN {
  cpu = (t1 - t0) / hz / s * 100
  rss_mb = rss / 1024
  printf "idle service over %d s (pid %s, %d threads)\n", s, pid, threads
  printf "  CPU  %7.3f %% of one core  target <= %s %%  %s  (%d ticks at %d Hz)\n", cpu, cpu_target,
         (cpu <= cpu_target ? "PASS" : "OVER"), t1 - t0, hz
  printf "  RSS  %7.2f MB              target <= %s MB   %s  (VmHWM %.2f MB)\n", rss_mb, rss_target,
         (rss_mb <= rss_target ? "PASS" : "OVER"), hwm / 1024
}'
# Of the resident pages, those of mapped files (the executable and shared
# libraries, shared with other processes) and the process's own.
echo "  RSS  of which ${anon_kb} kB anonymous, ${file_kb} kB file-backed (executable and libraries)"
echo "  ps   rss ${ps_rss} kB, cputime ${ps_cputime}"
