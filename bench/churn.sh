#!/usr/bin/env bash
# What observers stopping and starting leave behind: the agent syncing a
# SyncConfiguration switched between `configmaps` with CHURN_KINDS (default
# 60) extra CRD kinds and `configmaps` alone, for CHURN_ROUNDS (default 30)
# rounds of CHURN_FEW_SECONDS (2) on the one kind and CHURN_MANY_SECONDS (3)
# on all of them, against one test cluster holding one object of each kind.
# Prints the RSS, threads and open descriptors before the first round (once
# every kind has brought its first RESYNC and SETTLE_SECONDS, default 10,
# have passed), after every 10 rounds and after REST_SECONDS (default 60)
# at rest, with the ratio of each RSS to the one before the first round
# (flat: 1.00) and the watches the agent started in all (a round that
# started none did not churn). CHURN_AGENT_ENV adds environment to the
# agent ("MALLOC_ARENA_MAX=1" shows what glibc's arenas keep;
# "LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libtcmalloc.so.4 HEAPPROFILE=/tmp/churn"
# writes heap profiles of what is in use).
#
#   bench/churn.sh
#
# Needs the agent and controlplane-server of AGENT_BUILD_DIR (default
# build/release; AGENT_BINARY names another agent, e.g. an earlier build)
# and cluster-launch of the test flavour (as scripts/demo).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
cd "$root"
build="${AGENT_BUILD_DIR:-$root/build/release}"
launcher="${AGENT_LAUNCHER:-$root/build/test/test/demo/cluster-launch}"
agent="${AGENT_BINARY:-$build/agent/cmd/agent/agent}"
kinds="${CHURN_KINDS:-60}"
rounds="${CHURN_ROUNDS:-30}"
few="${CHURN_FEW_SECONDS:-2}"
many="${CHURN_MANY_SECONDS:-3}"
settle="${SETTLE_SECONDS:-10}"
rest="${REST_SECONDS:-60}"
ns=corvane-system-qalm
group=churn.bench.example

for b in "$agent" "$build/test/controlplane/controlplane-server" "$launcher"; do
  [ -x "$b" ] || { echo "churn.sh: $b is missing (see the header)" >&2; exit 1; }
done
work="$(mktemp -d /tmp/agent-churn.XXXXXX)"

pids=()
cluster_pid=""
stop_all() {
  local p
  for p in "${pids[@]}" $cluster_pid; do kill -TERM "$p" 2>/dev/null || true; done
  # Bounded: each stops within seconds.
  for p in "${pids[@]}" $cluster_pid; do
    timeout 30 tail --pid="$p" -f /dev/null 2>/dev/null || kill -KILL "$p" 2>/dev/null || true
  done
}
trap stop_all EXIT

wait_for() {  # file text seconds
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "churn.sh: timed out waiting for '$2' in $1" >&2
  return 1
}
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

{
  for ((i = 0; i < kinds; i++)); do
    cat <<YAML
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: churn${i}s.$group
spec:
  group: $group
  scope: Namespaced
  names: {plural: churn${i}s, singular: churn$i, kind: Churn$i, listKind: Churn${i}List}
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
token_info="$(printf '{"access_token": "churn-token"}' | base64 -w0)"
{
  cat <<YAML
apiVersion: v1
kind: Namespace
metadata: {name: $ns}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: stack-config, namespace: $ns}
data: {cluster_name: churn-cluster, resource_uid: churn-cluster-uid}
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
  for ((i = 0; i < kinds; i++)); do
    printf -- '---\napiVersion: %s/v1\nkind: Churn%d\nmetadata: {name: one, namespace: %s}\n' \
      "$group" "$i" "$ns"
  done
} >"$work/objects.yaml"

echo "churn.sh: starting the test cluster with $kinds extra kinds (work in $work)" >&2
"$launcher" --dir "$work" --crd deploy-crds/11-detachconfigs.yaml --crd deploy-crds/10-agents.yaml \
  --crd test/manifests/widgets.yaml --crd deploy-crds/12-syncconfigurations.yaml \
  --crd "$work/crds.yaml" --object "$work/objects.yaml" >"$work/cluster.log" 2>&1 &
cluster_pid=$!
wait_for "$work/cluster.log" "^ready" 600 || { cat "$work/cluster.log" >&2; exit 1; }
kubeconfig_value() { awk -v k="$1:" '$1 == k {print $2; exit}' "$work/kubeconfig"; }
kubeconfig_value certificate-authority-data | base64 -d >"$work/api-ca.pem"
kubeconfig_value client-certificate-data | base64 -d >"$work/api-cert.pem"
kubeconfig_value client-key-data | base64 -d >"$work/api-key.pem"
api_server="$(kubeconfig_value server)"
api() {  # method path content-type body
  curl -sSf --cacert "$work/api-ca.pem" --cert "$work/api-cert.pem" --key "$work/api-key.pem" \
    -X "$1" -H "Content-Type: $3" --data "$4" "$api_server$2" >/dev/null
}
all='"configmaps"'
for ((i = 0; i < kinds; i++)); do all+=", \"churn${i}s.$group\""; done
sync_path="/apis/intents.qalm.example/v1alpha1/namespaces/$ns/syncconfigurations"
api POST "$sync_path" application/json \
  "{\"apiVersion\": \"intents.qalm.example/v1alpha1\", \"kind\": \"SyncConfiguration\",
    \"metadata\": {\"name\": \"churn\"}, \"spec\": {\"watchResources\": [$all]}}"
watch() {  # the kinds, as a JSON list's items
  api PATCH "$sync_path/churn" application/merge-patch+json "{\"spec\": {\"watchResources\": [$1]}}"
}

mkdir -p "$work/cp"
"$build/test/controlplane/controlplane-server" --dir "$work/cp" --first-events "$work/first-events" \
  >"$work/controlplane.log" 2>&1 &
pids+=($!)
wait_for "$work/controlplane.log" "server name" 30
cp_address="$(awk '{print $1; exit}' "$work/controlplane.log")"
# shellcheck disable=SC2086 # CHURN_AGENT_ENV is a list of NAME=VALUE words
env POD_NAMESPACE="$ns" ${CHURN_AGENT_ENV:-} "$agent" --kubeconfig "$work/kubeconfig" \
  --server "$cp_address" --server-name controlplane.test --pxq-ca "$work/cp/ca.pem" \
  --metrics-bind-port "127.0.0.1:$(free_port)" --health-probe-bind-address "127.0.0.1:$(free_port)" \
  --log-format text >"$work/agent.log" 2>&1 &
agent_pid=$!
pids+=($agent_pid)
want=$((kinds + 1)) got=0
for ((i = 0; i < 3000 && got < want; i++)); do
  got="$(grep -cE "^[0-9]+ RESYNC (configmaps|churn[0-9]+s\.$group)$" "$work/first-events" 2>/dev/null || true)"
  kill -0 "$agent_pid" 2>/dev/null || { echo "churn.sh: the agent ended; $work/agent.log" >&2; exit 1; }
  sleep 0.1
done
((got == want)) || { echo "churn.sh: $got of $want kinds synced; $work" >&2; exit 1; }
sleep "$settle"

alive() {
  kill -0 "$agent_pid" 2>/dev/null && return 0
  echo "churn.sh: the agent ended; $work/agent.log" >&2
  exit 1
}
rss_kb() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$agent_pid/status"; }
threads() { awk '$1 == "Threads:" { print $2 }' "/proc/$agent_pid/status"; }
fds() { find "/proc/$agent_pid/fd" -mindepth 1 -maxdepth 1 | wc -l; }
starts() { grep -c "starting watcher for resource" "$work/agent.log" || true; }
base="$(rss_kb)"
rows=()
row() {  # label
  local r
  r="$(rss_kb)"
  rows+=("$1 | $(awk -v r="$r" 'BEGIN { printf "%.1f", r / 1024 }') MB | $(awk -v a="$r" -v b="$base" \
    'BEGIN { printf "%.2f", a / b }') | $(threads) | $(fds) | $(starts)")
  echo "churn.sh: ${rows[-1]}" >&2
}
row "before the first round"
for ((round = 1; round <= rounds; round++)); do
  alive
  watch '"configmaps"'
  sleep "$few"
  watch "$all"
  sleep "$many"
  ((round % 10 == 0)) && row "after $round rounds"
done
((rounds % 10 == 0)) || row "after $rounds rounds"
sleep "$rest"
alive
row "after $rest s at rest"

echo "| agent | RSS | / before | threads | descriptors | watches started |"
echo "|---|---|---|---|---|---|"
for r in "${rows[@]}"; do echo "| $r |"; done
