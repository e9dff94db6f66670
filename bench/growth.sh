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
root="$(cd "$here/.." && pwd)"
cd "$root"
build="${AGENT_BUILD_DIR:-$root/build/release}"
launcher="${AGENT_LAUNCHER:-$root/build/test/test/demo/cluster-launch}"
agent="${AGENT_BINARY:-$build/agent/cmd/agent/agent}"
sizes="${GROWTH_SIZES:-0 10 100 300}"
idle="${IDLE_SECONDS:-30}"
settle="${SETTLE_SECONDS:-10}"
ns=corvane-system-qalm
group=growth.bench.example

for b in "$agent" "$build/test/controlplane/controlplane-server" "$launcher"; do
  [ -x "$b" ] || { echo "growth.sh: $b is missing (see the header)" >&2; exit 1; }
done
work="$(mktemp -d /tmp/agent-growth.XXXXXX)"
ref="$("$here/reference/build.sh" "$work/reference")"

pids=()
stop_all() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    timeout 30 tail --pid="$p" -f /dev/null 2>/dev/null || kill -KILL "$p" 2>/dev/null || true
  done
  pids=()
}
cluster_pid=""
stop_cluster() {
  [ -n "$cluster_pid" ] || return 0
  kill -TERM "$cluster_pid" 2>/dev/null || true
  # Bounded: the launcher stops its servers within seconds.
  timeout 30 tail --pid="$cluster_pid" -f /dev/null 2>/dev/null || kill -KILL "$cluster_pid" 2>/dev/null || true
  cluster_pid=""
}
trap 'stop_all; stop_cluster' EXIT

wait_for() {  # file text seconds
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "growth.sh: timed out waiting for '$2' in $1" >&2
  return 1
}
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
now_ms() { date +%s%3N; }

max=0
for n in $sizes; do ((n > max)) && max=$n; done
((${GROWTH_CRDS:-0} > max)) && max=$GROWTH_CRDS
# The extra kinds, one object of each, and the agent's namespace objects.
{
  for ((i = 0; i < max; i++)); do
    cat <<YAML
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: growth${i}s.$group
spec:
  group: $group
  scope: Namespaced
  # The launcher's objects take the lower-case kind plus "s" as their resource.
  names: {plural: growth${i}s, singular: growth$i, kind: Growth$i, listKind: Growth${i}List}
  versions:
    - name: v1
      served: true
      storage: true
      schema:
        openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}
---
YAML
  done
} >"$work/crds.yaml"
token_info="$(printf '{"access_token": "growth-token"}' | base64 -w0)"
{
  cat <<YAML
apiVersion: v1
kind: Namespace
metadata: {name: $ns}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: stack-config, namespace: $ns}
data: {cluster_name: growth-cluster, resource_uid: growth-cluster-uid}
---
apiVersion: v1
kind: Secret
metadata: {name: pxq-access-secret, namespace: $ns}
stringData: {access_token_info: "$token_info"}
---
apiVersion: clusters.qalm.example/v1alpha1
kind: Agent
metadata: {name: cluster-agent, namespace: $ns}
spec: {}
YAML
  for ((i = 0; i < max; i++)); do
    printf -- '---\napiVersion: %s/v1\nkind: Growth%d\nmetadata: {name: one, namespace: %s}\n' \
      "$group" "$i" "$ns"
  done
} >"$work/objects.yaml"
crd_args=()
((max > 0)) && crd_args=(--crd "$work/crds.yaml")

echo "growth.sh: starting the test cluster with $max extra kinds (work in $work)" >&2
"$launcher" --dir "$work" --crd deploy-crds/11-detachconfigs.yaml --crd deploy-crds/10-agents.yaml \
  --crd test/manifests/widgets.yaml --crd deploy-crds/12-syncconfigurations.yaml "${crd_args[@]}" \
  --object "$work/objects.yaml" >"$work/cluster.log" 2>&1 &
cluster_pid=$!
wait_for "$work/cluster.log" "^ready" 600 || { cat "$work/cluster.log" >&2; exit 1; }
kubeconfig_value() { awk -v k="$1:" '$1 == k {print $2; exit}' "$work/kubeconfig"; }
kubeconfig_value certificate-authority-data | base64 -d >"$work/api-ca.pem"
kubeconfig_value client-certificate-data | base64 -d >"$work/api-cert.pem"
kubeconfig_value client-key-data | base64 -d >"$work/api-key.pem"
api_server="$(kubeconfig_value server)"
api_port="${api_server##*:}"
api() {  # method path [body]
  curl -sS --cacert "$work/api-ca.pem" --cert "$work/api-cert.pem" --key "$work/api-key.pem" \
    -X "$1" -H 'Content-Type: application/json' ${3:+--data "$3"} "$api_server$2" >/dev/null
}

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
  "$build/test/controlplane/controlplane-server" --dir "$run" --first-events "$run/first-events" \
    >"$run/controlplane.log" 2>&1 &
  pids+=($!)
  wait_for "$run/controlplane.log" "server name" 30
  cp_address="$(awk '{print $1; exit}' "$run/controlplane.log")"
  # Found before the clock starts: each lookup starts an interpreter.
  metrics_port="$(free_port)" probe_port="$(free_port)"
  started="$(now_ms)"
  # shellcheck disable=SC2086 # GROWTH_AGENT_ENV is a list of NAME=VALUE words
  env POD_NAMESPACE="$ns" ${GROWTH_AGENT_ENV:-} "$agent" --kubeconfig "$work/kubeconfig" \
    --server "$cp_address" --server-name controlplane.test --pxq-ca "$run/ca.pem" \
    --metrics-bind-port "127.0.0.1:$metrics_port" --health-probe-bind-address "127.0.0.1:$probe_port" \
    --log-format text >"$run/agent.log" 2>&1 &
  agent_pid=$!
  pids+=($agent_pid)
  # The last of the kinds to bring its first RESYNC.
  want=$((n + 1)) got=0
  for ((i = 0; i < 3000 && got < want; i++)); do
    got="$(grep -cE "^[0-9]+ RESYNC (configmaps|growth[0-9]+s\.$group)$" "$run/first-events" 2>/dev/null || true)"
    kill -0 "$agent_pid" 2>/dev/null || { echo "growth.sh: the agent ended; $run/agent.log" >&2; exit 1; }
    sleep 0.1
  done
  ((got == want)) || { echo "growth.sh: $got of $want kinds synced; $run" >&2; exit 1; }
  last="$(grep -E "^[0-9]+ RESYNC (configmaps|growth[0-9]+s\.$group)$" "$run/first-events" |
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
