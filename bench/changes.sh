#!/usr/bin/env bash
# What a change costs end to end: the agent syncing `configmaps` (a
# SyncConfiguration naming them) to a local control plane, beside
# bench/reference's changeinformer (a shared informer of client-go on the
# same ConfigMaps that counts the changes and sends nothing), both running
# while CHANGES_CONFIGMAPS (default 300) ConfigMaps of about 1 KB are
# changed CHANGES_RATE (300) times a second in all for CHANGES_SECONDS (30),
# CHANGES_ROUNDS (3) times, against one test cluster. Each round waits until
# the control plane holds a MODIFIED event of every change made and the
# informer has counted every update, and prints for each process its CPU
# time (utime + stime of /proc, from the round's first change to the moment
# it had seen the last) per change, the ratio agent / informer, the changes
# the control plane received against those made, and how long after the last
# change each had them all; then min / median / max of the rounds. Before
# the first round, after SETTLE_SECONDS (10), each process's CPU at rest
# over the same time (what of the figures is not the changes'). The load
# comes from bench_changes, whose CPU is not counted. CHANGES_GO_WIRE=protobuf
# has the informer read the typed client's default wire format (the agent
# reads JSON); CHANGES_AGENT_ENV adds environment to the agent; CHANGES_PERF=1
# records the agent's profile over the rounds with perf (perf.data in the
# work directory; `perf report -i` it).
#
#   bench/changes.sh
#
# Needs the agent, controlplane-server and bench_changes of AGENT_BUILD_DIR
# (default build/release; AGENT_BINARY names another agent, e.g. an earlier
# build), cluster-launch of the test flavour (as scripts/demo) and Go (the
# peer is built with bench/reference/build.sh).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/lib.sh
. "$here/lib.sh" changes.sh
configmaps="${CHANGES_CONFIGMAPS:-300}"
rate="${CHANGES_RATE:-300}"
seconds="${CHANGES_SECONDS:-30}"
rounds="${CHANGES_ROUNDS:-3}"
settle="${SETTLE_SECONDS:-10}"
data_ns=bench-changes
driver="$build/bench/bench_changes"

make_work
[ -x "$driver" ] || { echo "changes.sh: $driver is missing (see the header)" >&2; exit 1; }
ref="$("$here/reference/build.sh" "$work/reference")"
agent_objects changes changes.bench.example 0 >"$work/objects.yaml"
start_cluster 0 --object "$work/objects.yaml"
api_options=(-f)
api POST "/apis/intents.qalm.example/v1alpha1/namespaces/$ns/syncconfigurations" \
  '{"apiVersion": "intents.qalm.example/v1alpha1", "kind": "SyncConfiguration",
    "metadata": {"name": "changes"}, "spec": {"watchResources": ["configmaps"]}}'

mkdir -p "$work/cp"
counts="$work/counts"
start_controlplane "$work/cp" "$work/first-events" "$work/controlplane.log" --counts "$counts"
# shellcheck disable=SC2086 # CHANGES_AGENT_ENV is a list of NAME=VALUE words
start_agent "$work/agent.log" "$(free_port)" "$(free_port)" ${CHANGES_AGENT_ENV:-}
wait_first_resyncs "$work/first-events" changes changes.bench.example 0 "$work/agent.log" "$work"

# The peer, counting until its standard input closes.
coproc PEER {
  exec "$ref/changeinformer" -kubeconfig "$work/kubeconfig" -namespace "$data_ns" \
    -wire "${CHANGES_GO_WIRE:-json}" 2>"$work/changeinformer.log"
}
peer_pid=$PEER_PID
peer_in=${PEER[1]}
peer_out=${PEER[0]}
pids+=("$peer_pid")
read -r line <&"$peer_out" && [ "$line" = SYNCED ] ||
  { echo "changes.sh: the informer failed; $work/changeinformer.log" >&2; exit 1; }

# The events of a type of the data's ConfigMaps the control plane holds.
cp_count() { awk -v t="$1" -v ns="$data_ns" '$1 == t && $2 == "configmaps" && $3 == ns { n = $4 } END { print n + 0 }' "$counts" 2>/dev/null || echo 0; }
# The informer's count of a kind: added or updated.
peer_count() {
  local line
  echo >&"$peer_in"
  read -r line <&"$peer_out" || { echo "changes.sh: the informer ended" >&2; exit 1; }
  sed -E "s/.* $1=([0-9]+).*/\1/" <<<"$line"
}
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz="$(getconf CLK_TCK)"
now() { date +%s.%N; }
# Microseconds of CPU from ticks per change: ticks changes.
us() { awk -v t="$1" -v n="$2" -v hz="$hz" 'BEGIN { printf "%.0f", t / hz * 1e6 / n }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "%.2f", a / b }'; }
alive() {
  kill -0 "$agent_pid" 2>/dev/null || { echo "changes.sh: the agent ended; $work/agent.log" >&2; exit 1; }
}

# Waits up to 300 s until the control plane holds want events of a type and
# the informer counts want of a kind; sets agent_end, peer_end (ticks at the
# moment each had them all) and agent_lag, peer_lag (seconds after since):
# cp-type peer-kind want since.
wait_seen() {
  local want=$3 since=$4 i a_done="" p_done=""
  for ((i = 0; i < 3000; i++)); do
    alive
    if [ -z "$a_done" ] && (($(cp_count "$1") >= want)); then
      agent_end="$(ticks "$agent_pid")" a_done=1
      agent_lag="$(awk -v a="$(now)" -v b="$since" 'BEGIN { printf "%.2f", a - b }')"
    fi
    if [ -z "$p_done" ] && (($(peer_count "$2") >= want)); then
      peer_end="$(ticks "$peer_pid")" p_done=1
      peer_lag="$(awk -v a="$(now)" -v b="$since" 'BEGIN { printf "%.2f", a - b }')"
    fi
    [ -n "$a_done" ] && [ -n "$p_done" ] && return 0
    sleep 0.1
  done
  echo "changes.sh: after 300 s the control plane holds $(cp_count "$1") $1 and the informer" \
    "counts $(peer_count "$2") $2 of $want; $work" >&2
  exit 1
}

echo "changes.sh: making $configmaps ConfigMaps in $data_ns" >&2
"$driver" "$work/kubeconfig" "$data_ns" make "$configmaps" >/dev/null
wait_seen ADDED added "$configmaps" "$(now)"
sleep "$settle"
a0="$(ticks "$agent_pid")" p0="$(ticks "$peer_pid")"
sleep "$settle"
rest="at rest over $settle s: agent $(awk -v t="$(($(ticks "$agent_pid") - a0))" -v hz="$hz" -v s="$settle" \
  'BEGIN { printf "%.2f", 100 * t / hz / s }') % of a core, informer $(awk \
  -v t="$(($(ticks "$peer_pid") - p0))" -v hz="$hz" -v s="$settle" 'BEGIN { printf "%.2f", 100 * t / hz / s }') %"
echo "changes.sh: $rest" >&2

if [ "${CHANGES_PERF:-0}" = 1 ]; then
  perf record -F 499 --call-graph dwarf,16384 -p "$agent_pid" -o "$work/perf.data" >"$work/perf.log" 2>&1 &
  perf_pid=$!
  pids=("$perf_pid" "${pids[@]}")
  sleep 1
fi

rows=()
agent_us=() peer_us=() ratios=()
made_total=0
for ((round = 1; round <= rounds; round++)); do
  alive
  a0="$(ticks "$agent_pid")" p0="$(ticks "$peer_pid")"
  read -r _ made_kv failed_kv late_kv seconds_kv <<<"$("$driver" "$work/kubeconfig" "$data_ns" change \
    "$configmaps" "$rate" "$seconds" | grep '^RESULT ')" ||
    { echo "changes.sh: the driver failed" >&2; exit 1; }
  ended="$(now)"
  made=${made_kv#made=}
  made_total=$((made_total + made))
  wait_seen MODIFIED updated "$made_total" "$ended"
  received=$(($(cp_count MODIFIED) - made_total + made))
  a_us="$(us $((agent_end - a0)) "$made")" p_us="$(us $((peer_end - p0)) "$made")"
  agent_us+=("$a_us") peer_us+=("$p_us") ratios+=("$(ratio "$a_us" "$p_us")")
  row="$round | $made in ${seconds_kv#seconds=} s (${late_kv#late=} late, ${failed_kv#failed=} failed)"
  row+=" | $received | $a_us us | $p_us us | ${ratios[-1]} | $agent_lag s | $peer_lag s"
  rows+=("$row")
  echo "changes.sh: round $row" >&2
done

if [ -n "${perf_pid:-}" ]; then
  kill -INT "$perf_pid"
  wait "$perf_pid" 2>/dev/null || true
  echo "changes.sh: the agent's profile: perf report -i $work/perf.data" >&2
fi

# min / median / max of the values given.
spread() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%s / %s / %s", v[1], v[int((NR + 1) / 2)], v[NR] }'; }
echo "ConfigMap changes end to end, $configmaps ConfigMaps of about 1 KB changed $rate times a second for $seconds s;" \
  "$rest"
echo "| round | changes made | MODIFIED at the control plane | agent CPU a change | informer CPU a change | agent / informer | agent had all after the last change | informer had all |"
echo "|---|---|---|---|---|---|---|---|"
for r in "${rows[@]}"; do echo "| $r |"; done
echo "min / median / max: agent $(spread "${agent_us[@]}") us a change, informer $(spread "${peer_us[@]}") us," \
  "agent / informer $(spread "${ratios[@]}")"
