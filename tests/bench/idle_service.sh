#!/usr/bin/env bash
# What an idle service run costs: CPU time and memory of the built agent
# started as a service (`--service`, a config.toml with a loopback api-url)
# from a temporary folder.
#
#   tests/bench/idle_service.sh [--heartbeat] [SECONDS] [BUILD_DIR]
#
# SECONDS is the measured span (default 60), BUILD_DIR the build holding
# agent/agent.exe (default build/release). The agent runs in a private mount
# namespace (unshare -m) whose identity folder /var/lib/quelnor is a fresh
# tmpfs, so the host's identity file is never read or written. Needs root.
#
# Without --heartbeat the api-url names a closed port and the interval is
# 300 s: the service idles. With --heartbeat the loopback server of the test
# rig (tests/rig/http_server.py) answers every heartbeat 200
# {"jobs":[],"agentVersion":"<the copy's SHA-256>","monitored":true}, so both
# real-time threads run switched on (program starts recorded, memory swept),
# the interval is 1 s and
# the service has a database whose configuration revision is 1 (a first start
# makes it and raises the interval to 120 s; the file then gets 1 s again),
# so each heartbeat carries metrics and runs the host commands of a fresh
# host description (hostname, ip, ...).
#
# After "Agent has started" is logged and 5 s more, utime+stime come from
# /proc/<pid>/stat at the start and at the end of the span; VmRSS, VmHWM and
# Threads from /proc/<pid>/status at the end. The heartbeat mode adds the
# children's share (cutime+cstime of the same file: the commands the agent
# ran and waited for) and the number of heartbeats the server saw in the
# span. The figures stand beside the targets (the agent's own CPU <= 0.2 % of
# one core, RSS <= 15 MB) with PASS or OVER; `ps` gives the same process's rss
# and cputime as a cross-check. The exit status says only whether the
# measurement ran, never whether a target was met.
set -euo pipefail

mode=idle
if [ "${1:-}" = --heartbeat ]; then
  mode=heartbeat
  shift
fi
seconds=${1:-60}
build=${2:-build/release}
rig_dir="$(cd "$(dirname "$0")/../rig" && pwd)"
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
server_pid=""
stop_agent() {
  if [ -n "$pid" ] && kill -0 "$pid" 2> /dev/null; then
    kill -KILL "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
  fi
  pid=""
}
cleanup() {
  stop_agent
  if [ -n "$server_pid" ]; then
    kill -KILL "$server_pid" 2> /dev/null || true
    wait "$server_pid" 2> /dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/agent" "$work/layer"
cp "$agent" "$work/agent/agent.exe"
chmod 0755 "$work/agent/agent.exe"
api_url="http://127.0.0.1:9"
interval=300
if [ "$mode" = heartbeat ]; then
  version=$(sha256sum "$work/agent/agent.exe" | cut -c1-64)
  printf '[{"method": "POST", "path": "/api/agents/heartbeat", "status": 200, "body": "{\\"jobs\\":[],\\"agentVersion\\":\\"%s\\",\\"monitored\\":true}"}]\n' \
    "$version" > "$work/defaults.json"
  : > "$work/requests.jsonl"
  python3 "$rig_dir/http_server.py" --log "$work/requests.jsonl" --defaults "$work/defaults.json" \
    < /dev/null > "$work/server.out" 2> "$work/server.err" &
  server_pid=$!
  port=""
  for _ in $(seq 1 100); do
    port=$(head -n 1 "$work/server.out" 2> /dev/null || true)
    [ -n "$port" ] && break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "idle_service: the loopback server did not start" >&2
    cat "$work/server.err" >&2 || true
    exit 1
  fi
  api_url="http://127.0.0.1:$port"
  interval=1
fi
write_config() {
  printf 'api-url = "%s"\ninterval = %s\nlog-level = "info"\n' "$api_url" "$interval" > "$work/agent/config.toml"
  chmod 0600 "$work/agent/config.toml"
}
write_config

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
start_agent() {
  rm -rf "$work/agent/logs"
  unshare -m --propagation private sh -c "$setup" idle_service "$work" < /dev/null > "$work/stdout" 2> "$work/stderr" &
  pid=$!
  local started=""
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
}

if [ "$mode" = heartbeat ]; then
  # The first start makes the database, sets its configuration revision and
  # re-saves config.toml with the interval raised to 120 s.
  start_agent
  for _ in $(seq 1 100); do
    grep -q '^interval = 120$' "$work/agent/config.toml" && break
    sleep 0.1
  done
  sleep 1
  stop_agent
  if ! grep -q '^interval = 120$' "$work/agent/config.toml"; then
    echo "idle_service: the first start did not re-save config.toml" >&2
    exit 1
  fi
  write_config
fi
start_agent
sleep 5

# Fields after the command name's closing parenthesis: utime and stime are
# the 12th and 13th of them (14 and 15 of the whole line), cutime and cstime
# the 14th and 15th.
stat_sum() {
  local rest
  rest=$(sed 's/^.*) //' "/proc/$pid/stat")
  awk -v a="$1" -v b="$2" '{ print $a + $b }' <<< "$rest"
}
ticks() { stat_sum 12 13; }
child_ticks() { stat_sum 14 15; }
heartbeats() {
  if [ "$mode" = heartbeat ]; then grep -c '"/api/agents/heartbeat"' "$work/requests.jsonl" || true; else echo 0; fi
}
status_kb() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$pid/status"; }

hz=$(getconf CLK_TCK)
t0=$(ticks)
c0=$(child_ticks)
h0=$(heartbeats)
sleep "$seconds"
if ! kill -0 "$pid" 2> /dev/null; then
  echo "idle_service: the agent ended during the measurement" >&2
  exit 1
fi
t1=$(ticks)
c1=$(child_ticks)
h1=$(heartbeats)
rss_kb=$(status_kb VmRSS)
hwm_kb=$(status_kb VmHWM)
threads=$(status_kb Threads)
anon_kb=$(status_kb RssAnon)
file_kb=$(status_kb RssFile)
read -r ps_rss ps_cputime < <(ps -o rss=,cputime= -p "$pid")

awk -v t0="$t0" -v t1="$t1" -v hz="$hz" -v s="$seconds" -v rss="$rss_kb" -v hwm="$hwm_kb" \
    -v pid="$pid" -v threads="$threads" -v cpu_target="$cpu_target" -v rss_target="$rss_target" \
    -v mode="$mode" -v c0="$c0" -v c1="$c1" -v beats="$((h1 - h0))" '
BEGIN {
  cpu = (t1 - t0) / hz / s * 100
  rss_mb = rss / 1024
  printf "%s service over %d s (pid %s, %d threads)\n", mode, s, pid, threads
  printf "  CPU  %7.3f %% of one core  target <= %s %%  %s  (%d ticks at %d Hz)\n", cpu, cpu_target,
         (cpu <= cpu_target ? "PASS" : "OVER"), t1 - t0, hz
  if (mode == "heartbeat") {
    printf "  CPU  %7.3f %% of one core in its children (commands it ran; no target)  (%d ticks)\n",
           (c1 - c0) / hz / s * 100, c1 - c0
    printf "  heartbeats seen by the server: %d\n", beats
  }
  printf "  RSS  %7.2f MB              target <= %s MB   %s  (VmHWM %.2f MB)\n", rss_mb, rss_target,
         (rss_mb <= rss_target ? "PASS" : "OVER"), hwm / 1024
}'
# Of the resident pages, those of mapped files (the executable and shared
# libraries, shared with other processes) and the process's own.
echo "  RSS  of which ${anon_kb} kB anonymous, ${file_kb} kB file-backed (executable and libraries)"
echo "  ps   rss ${ps_rss} kB, cputime ${ps_cputime}"
# Which threads ran: in heartbeat mode both real-time threads are switched on.
names=$(cat /proc/"$pid"/task/*/comm 2> /dev/null | sort | uniq -c | awk '{ printf "%s%s x%s", sep, $2, $1; sep = ", " }')
echo "  threads: $names"
if [ "$mode" = heartbeat ]; then
  if cat "$work"/agent/logs/*.log 2> /dev/null | grep -q "Setting RTS status to enabled"; then
    echo "  real-time monitoring switched on by the server"
  else
    echo "  real-time monitoring not switched on (no \"Setting RTS status to enabled\" in the log)"
  fi
fi
