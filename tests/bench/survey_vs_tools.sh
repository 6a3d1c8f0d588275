#!/usr/bin/env bash
# The stand-alone survey against the standard tools doing the same reading.
#
#   tests/bench/survey_vs_tools.sh [BUILD_DIR]
#
# BUILD_DIR holds agent/agent.exe (default build/release). Needs root: the
# agent runs in a private mount namespace (unshare -m) whose identity folder
# /var/lib/quelnor is a fresh tmpfs, so the host's identity file is never read
# or written. The agent is copied into a temporary folder and surveys the real
# host (/proc, /usr, PATH and dpkg) without a link or configuration file, so
# there is no extension wait and no address query.
#
# Warm-up (untimed): one `agent.exe --debug survey`. Its "Hash cache" line
# gives "files read"; its archive gives the list of files: the distinct
# device:inode of every path that carries digests in its process and module
# lines. Each listed file is read once and one `dpkg -S` over the list warms
# dpkg's database.
#   (a) `agent.exe --debug survey`;
#   (b) `ps -eo pid,ppid,user,args`; `md5sum`, `sha1sum`, `sha256sum` and
#       `ssdeep -s`, each once over the list; one `dpkg -S <path>` per file.
# (a) and (b) run three times in turns (once with ZORV_BENCH_SMALL=1). The
# script prints the medians, (b)'s share taken by `dpkg -S`, (a)'s time per
# step (from its DEBUG step lines) and a/b (target: at most 0.5). It also
# prints "files read" beside the distinct device:inode pairs among all archive
# paths that carry digests and no error; the two must be equal. The exit
# status says only whether the measurement ran, never whether a target was met.
set -euo pipefail

build=${1:-build/release}
agent=${AGENT_EXE:-$build/agent/agent.exe}
rounds=3
if [ -n "${ZORV_BENCH_SMALL:-}" ] && [ "${ZORV_BENCH_SMALL}" != 0 ]; then rounds=1; fi

if [ -z "${ZORV_SURVEY_BENCH_INNER:-}" ]; then
  if [ ! -x "$agent" ]; then
    echo "survey_vs_tools: no agent at $agent (build the 'agent' target first)" >&2
    exit 2
  fi
  if [ "$(id -u)" != 0 ]; then
    echo "survey_vs_tools: needs root (a private mount namespace with a tmpfs)" >&2
    exit 2
  fi
  for tool in tar gzip perl ps md5sum sha1sum sha256sum ssdeep dpkg unshare; do
    if ! command -v "$tool" > /dev/null; then
      echo "survey_vs_tools: $tool is missing (bash scripts/setup.sh installs it)" >&2
      exit 2
    fi
  done
  work=$(mktemp -d "${TMPDIR:-/tmp}/zorv-survey-bench-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/agent" "$work/layer" "$work/tmp"
  cp "$agent" "$work/agent/agent.exe"
  chmod 0755 "$work/agent/agent.exe"
  # Inside the namespace: a tmpfs over /var/lib/quelnor (where it is missing,
  # an overlay over /var/lib first, so the real /var/lib gets no new folder).
  ZORV_SURVEY_BENCH_INNER="$work" ZORV_BENCH_ROUNDS="$rounds" \
    unshare -m --propagation private bash "$0" "$build" < /dev/null
  exit $?
fi

work=$ZORV_SURVEY_BENCH_INNER
rounds=${ZORV_BENCH_ROUNDS:-$rounds}
if [ ! -d /var/lib/quelnor ]; then
  mount -t tmpfs -o mode=0755 tmpfs "$work/layer"
  mkdir "$work/layer/upper" "$work/layer/work"
  mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=$work/layer/upper,workdir=$work/layer/work" /var/lib
  mkdir -m 0755 /var/lib/quelnor
fi
mount -t tmpfs -o mode=0755 tmpfs /var/lib/quelnor

now() { date +%s.%N; }
elapsed() { perl -e 'printf "%.3f", $ARGV[1] - $ARGV[0]' "$1" "$2"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# One survey in its own folder; its standard output (the log at debug) is
# kept beside the archive.
survey() {
  local dir=$1
  rm -rf "$dir"
  mkdir -p "$dir"
  (cd "$dir" && TMPDIR="$work/tmp" "$work/agent/agent.exe" --debug --log-dir "$dir/logs/" survey \
     --output-file "$dir/HostSurvey.tar" > "$dir/stdout" 2> "$dir/stderr")
}

# The paths with digests and no error of the archive's lines of the given
# kinds (all kinds when none given), one per line.
digest_paths() {
  local dir=$1
  shift
  rm -rf "$dir/x"
  mkdir -p "$dir/x"
  tar -xf "$dir/HostSurvey.tar" -C "$dir/x"
  chmod -R u+rwX "$dir/x"
  local kinds=("$@")
  local member
  for member in "$dir"/x/*.ndjson.gz; do
    [ -e "$member" ] || continue
    local base
    base=$(basename "$member")
    if [ ${#kinds[@]} -gt 0 ]; then
      local wanted=""
      local kind
      for kind in "${kinds[@]}"; do
        case "$base" in "$kind"-*) wanted=yes ;; esac
      done
      [ -n "$wanted" ] || continue
    fi
    gunzip -c "$member" | perl -MJSON::PP -ne '
      my $o = eval { JSON::PP->new->decode($_) } or next;
      next unless ref $o eq "HASH" && defined $o->{path} && !ref $o->{path};
      next unless defined $o->{sha1} && $o->{sha1} ne "" && !defined $o->{error};
      print $o->{path}, "\n";'
  done | sort -u
}

# The first path of each distinct device:inode among the paths on stdin.
distinct_files() {
  while IFS= read -r path; do
    if id=$(stat -L -c '%d:%i' -- "$path" 2> /dev/null); then printf '%s\t%s\n' "$id" "$path"; fi
  done | sort -t "$(printf '\t')" -k1,1 -u
}

echo "survey_vs_tools: warm-up survey"
survey "$work/warm"
files_read=$(grep -o 'Hash cache: [0-9]* files read' "$work/warm/stdout" | grep -o '[0-9]*' | tail -1 || true)
digest_paths "$work/warm" process module | distinct_files | cut -f2 > "$work/list"
digest_paths "$work/warm" | distinct_files > "$work/all"
count=$(wc -l < "$work/list")
tr '\n' '\0' < "$work/list" > "$work/list0"
xargs -0 -r cat -- < "$work/list0" > /dev/null 2>&1 || true
xargs -0 -r dpkg -S -- < "$work/list0" > /dev/null 2>&1 || true

tools() {
  ps -eo pid,ppid,user,args > /dev/null
  xargs -0 -r md5sum -- < "$work/list0" > /dev/null 2>&1 || true
  xargs -0 -r sha1sum -- < "$work/list0" > /dev/null 2>&1 || true
  xargs -0 -r sha256sum -- < "$work/list0" > /dev/null 2>&1 || true
  xargs -0 -r ssdeep -s -- < "$work/list0" > /dev/null 2>&1 || true
  local start
  start=$(now)
  while IFS= read -r path; do dpkg -S -- "$path" > /dev/null 2>&1 || true; done < "$work/list"
  dpkg_seconds=$(elapsed "$start" "$(now)")
}

ours=() theirs=() dpkg_shares=()
for round in $(seq 1 "$rounds"); do
  start=$(now)
  survey "$work/a"
  ours+=("$(elapsed "$start" "$(now)")")
  start=$(now)
  tools
  b=$(elapsed "$start" "$(now)")
  theirs+=("$b")
  dpkg_shares+=("$(perl -e 'printf "%.2f", $ARGV[1] > 0 ? $ARGV[0] / $ARGV[1] : 0' "$dpkg_seconds" "$b")")
  echo "survey_vs_tools: round $round: (a) ${ours[-1]} s, (b) $b s (dpkg -S $dpkg_seconds s)"
done

a=$(median "${ours[@]}")
b=$(median "${theirs[@]}")
echo "survey_vs_tools: files in the list: $count"
echo "survey_vs_tools: (a) agent.exe survey, median of $rounds: $a s"
echo "survey_vs_tools: (b) ps + md5sum + sha1sum + sha256sum + ssdeep + dpkg -S, median of $rounds: $b s"
echo "survey_vs_tools: (b) share taken by dpkg -S: $(median "${dpkg_shares[@]}")"
echo "survey_vs_tools: a/b = $(perl -e 'printf "%.2f", $ARGV[1] > 0 ? $ARGV[0] / $ARGV[1] : 0' "$a" "$b") (target: at most 0.5)"
echo "survey_vs_tools: (a) time per step, last round:"
# "[2026-01-02 03:04:05.678 UTC][DEBUG][agent::survey]...] Step 2: Processes"
perl -MTime::Local -ne '
  next unless /^\[(\d+)-(\d+)-(\d+) (\d+):(\d+):(\d+)(\.\d+)? UTC\]\[(?:DEBUG|INFO)\]\[agent::survey\].*?\] (Step \d+: .*|System inspections complete)$/;
  my $t = timegm($6, $5, $4, $3, $2 - 1, $1) + ($7 // 0);
  push @marks, [$t, $8];
  END {
    for my $i (0 .. $#marks - 1) {
      next if $marks[$i][1] !~ /^Step/;
      printf "  %-40s %8.3f s\n", $marks[$i][1], $marks[$i + 1][0] - $marks[$i][0];
    }
  }' "$work/a/stdout"
distinct=$(wc -l < "$work/all")
if [ "$files_read" = "$distinct" ]; then verdict=EQUAL; else verdict=DIFFERENT; fi
echo "survey_vs_tools: files read ${files_read:-?}, distinct files with digests $distinct: $verdict"
