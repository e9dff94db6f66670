#!/usr/bin/env bash
# What a watched kind costs at rest: the agent syncing `configmaps` and N
# extra CRD kinds (a SyncConfiguration naming them, one object of each kind),
# next to a client-go program with dynamic informers on the same kinds at the
# same client limits (20 requests a second, burst 30), for each N of
# GROWTH_SIZES (default "0 10 100 300"), against one test cluster. For each
# size and program it prints the time from start to the last kind's first
# event (the agent: the last kind's first RESYNC at the control plane; the Go
# peer: every informer synced), then, after SETTLE_SECONDS (default 10), the
# CPU over IDLE_SECONDS (default 30, % of one core), the threads, the TCP
# connections to the API server and the RSS, with the agent / Go ratio of
# the times. Both times count from the process's launch. GROWTH_GO_ENV adds
# environment to the Go peer ("KUBE_FEATURE_WatchListClient=false" makes its
# informers list, paced by the limit, rather than stream their first state
# through a watch). GROWTH_CRDS (default: the largest size) extra kinds are
# installed, watched or not ("GROWTH_SIZES=0 GROWTH_CRDS=300": what 300
# kinds nobody watches cost). GROWTH_AGENT_ENV adds environment to the agent
# ("MALLOC_ARENA_MAX=1").
#
#   bench/growth.sh
#
# Needs the agent and controlplane-server of AGENT_BUILD_DIR (default
# build/release; build/test works, with the sanitizers' cost in its
# figures; AGENT_BINARY names another agent, e.g. an earlier build),
# cluster-launch of the test flavour (as scripts/demo) and Go (the peer is
# built with bench/reference/build.sh).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/lib.sh
. "$here/lib.sh" growth.sh
sizes="${GROWTH_SIZES:-0 10 100 300}"
idle="${IDLE_SECONDS:-30}"
settle="${SETTLE_SECONDS:-10}"
group=growth.bench.example

make_work
ref="$("$here/reference/build.sh" "$work/reference")"
now_ms() { date +%s%3N; }

max=0
for n in $sizes; do ((n > max)) && max=$n; done
((${GROWTH_CRDS:-0} > max)) && max=$GROWTH_CRDS
# The extra kinds, one object of each, and the agent's namespace objects.
extra_kind_crds growth "$group" "$max" >"$work/crds.yaml"
agent_objects growth "$group" "$max" >"$work/objects.yaml"
crd_args=()
((max > 0)) && crd_args=(--crd "$work/crds.yaml")
start_cluster "$max" "${crd_args[@]}" --object "$work/objects.yaml"

# The figures of process $1 at rest: cpu threads connections rss_mb.
at_rest() {
  local pid=$1 t0 t1 s0 s1 hz
  hz="$(getconf CLK_TCK)"
  sleep "$settle"
  t0="$(awk '{ print $14 + $15 }' "/proc/$pid/stat")"
  s0="$(date +%s.%N)"
  sleep "$idle"
  t1="$(awk '{ print $14 + $15 }' "/proc/$pid/stat")"
  s1="$(date +%s.%N)"
  local cpu threads conns rss
  cpu="$(awk -v t="$((t1 - t0))" -v hz="$hz" -v a="$s0" -v b="$s1" \
    'BEGIN { printf "%.2f", 100 * t / hz / (b - a) }')"
  threads="$(awk '$1 == "Threads:" { print $2 }' "/proc/$pid/status")"
  conns="$(ss -tnpH state established "( dport = :$api_port )" 2>/dev/null | grep -c "pid=$pid," || true)"
  rss="$(awk '$1 == "VmRSS:" { printf "%.1f", $2 / 1024 }' "/proc/$pid/status")"
  echo "$cpu $threads $conns $rss"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "%.2f", a / b }'; }

rows=()
for n in $sizes; do
  watch_list='"configmaps"'
  go_list=configmaps
  for ((i = 0; i < n; i++)); do
    watch_list+=", \"growth${i}s.$group\""
    go_list+=",growth${i}s.$group/v1"
  done
  api DELETE "/apis/intents.qalm.example/v1alpha1/namespaces/$ns/syncconfigurations/growth" || true
  api POST "/apis/intents.qalm.example/v1alpha1/namespaces/$ns/syncconfigurations" \
    "{\"apiVersion\": \"intents.qalm.example/v1alpha1\", \"kind\": \"SyncConfiguration\",
      \"metadata\": {\"name\": \"growth\"}, \"spec\": {\"watchResources\": [$watch_list]}}"

  # The agent, with a control plane of its own that notes each first event.
  run="$work/run-$n"
  mkdir -p "$run"
  start_controlplane "$run" "$run/first-events" "$run/controlplane.log"
  # Found before the clock starts: each lookup starts an interpreter.
  metrics_port="$(free_port)" probe_port="$(free_port)"
  started="$(now_ms)"
  # shellcheck disable=SC2086 # GROWTH_AGENT_ENV is a list of NAME=VALUE words
  start_agent "$run/agent.log" "$metrics_port" "$probe_port" ${GROWTH_AGENT_ENV:-}
  # The last of the kinds to bring its first RESYNC.
  wait_first_resyncs "$run/first-events" growth "$group" "$n" "$run/agent.log" "$run"
  last="$(grep -E "$(resync_pattern growth "$group")" "$run/first-events" |
    awk 'BEGIN { m = 0 } $1 > m { m = $1 } END { print m }')"
  agent_sync="$(awk -v a="$last" -v b="$started" 'BEGIN { printf "%.2f", (a - b) / 1000 }')"
  read -r a_cpu a_threads a_conns a_rss <<<"$(at_rest "$agent_pid")"
  stop_all

  # The Go peer, at rest until its standard input closes.
  started="$(now_ms)"
  # shellcheck disable=SC2086 # GROWTH_GO_ENV is a list of NAME=VALUE words
  coproc PEER {
    exec env ${GROWTH_GO_ENV:-} "$ref/growthinformer" -kubeconfig "$work/kubeconfig" -resources "$go_list"
  }
  peer_pid=$PEER_PID
  read -r line <&"${PEER[0]}" || { echo "growth.sh: the Go peer failed" >&2; exit 1; }
  go_sync="$(awk -v a="$(now_ms)" -v b="$started" 'BEGIN { printf "%.2f", (a - b) / 1000 }')"
  read -r g_cpu g_threads g_conns g_rss <<<"$(at_rest "$peer_pid")"
  exec {PEER[1]}>&-
  wait "$peer_pid" 2>/dev/null || true

  row="$n | $a_cpu % | $g_cpu % | $a_threads | $g_threads | $a_conns | $g_conns | $a_rss MB | $g_rss MB"
  row+=" | $agent_sync s | $go_sync s | $(ratio "$agent_sync" "$go_sync")"
  rows+=("$row")
  echo "growth.sh: $n extra kinds: $row" >&2
done
stop_cluster

echo "| extra kinds | agent CPU at rest | Go CPU | agent threads | Go threads | agent TCP to API server | Go TCP | agent RSS | Go RSS | last kind's first RESYNC after start | Go synced | ratio |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
for r in "${rows[@]}"; do echo "| $r |"; done
