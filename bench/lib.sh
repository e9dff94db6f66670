# shellcheck shell=bash
# What the benchmarks that run the agent against a test cluster of their own
# share. Sourced with the script's name (for its messages) as the argument;
# sets root to the repository's root and goes there:
#
#   . "$here/lib.sh" growth.sh
#
# Sets build, launcher and agent from AGENT_BUILD_DIR, AGENT_LAUNCHER and
# AGENT_BINARY (see the scripts' headers) and ns to the agent's namespace;
# what start_cluster, start_controlplane and start_agent start is stopped
# when the script exits.
bench_name="${1:?the name of the script}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${AGENT_BUILD_DIR:-$root/build/release}"
launcher="${AGENT_LAUNCHER:-$root/build/test/test/demo/cluster-launch}"
agent="${AGENT_BINARY:-$build/agent/cmd/agent/agent}"
ns=corvane-system-qalm

# Exits unless the binaries are built, then makes the work directory: sets work.
make_work() {
  local b
  for b in "$agent" "$build/test/controlplane/controlplane-server" "$launcher"; do
    [ -x "$b" ] || { echo "$bench_name: $b is missing (see the header)" >&2; exit 1; }
  done
  work="$(mktemp -d "/tmp/agent-${bench_name%.sh}.XXXXXX")"
}

# Sends TERM to each process, then gives each 30 s to end before KILL: pid...
stop_processes() {
  local p
  for p in "$@"; do kill -TERM "$p" 2>/dev/null || true; done
  # Bounded: each stops within seconds.
  for p in "$@"; do
    timeout 30 tail --pid="$p" -f /dev/null 2>/dev/null || kill -KILL "$p" 2>/dev/null || true
  done
}
pids=()
cluster_pid=""
# Stops the processes of pids (the agent and its control plane) and forgets them.
stop_all() {
  stop_processes "${pids[@]}"
  pids=()
}
# Stops the test cluster, if it runs.
stop_cluster() {
  [ -n "$cluster_pid" ] || return 0
  stop_processes "$cluster_pid"
  cluster_pid=""
}
trap 'stop_all; stop_cluster' EXIT

# Waits until a line of the file matches, or fails: file pattern seconds.
wait_for() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$bench_name: timed out waiting for '$2' in $1" >&2
  return 1
}

# Prints a TCP port on loopback that is free now.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Prints the CRDs of count extra kinds, Prefix0 to Prefix<count-1> in group
# (resources prefix0s...): prefix group count.
extra_kind_crds() {
  local prefix=$1 group=$2 count=$3 i
  for ((i = 0; i < count; i++)); do
    cat <<YAML
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: $prefix${i}s.$group
spec:
  group: $group
  scope: Namespaced
  # The launcher's objects take the lower-case kind plus "s" as their resource.
  names: {plural: $prefix${i}s, singular: $prefix$i, kind: ${prefix^}$i, listKind: ${prefix^}${i}List}
  versions:
    - name: v1
      served: true
      storage: true
      schema:
        openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}
---
YAML
  done
}

# Prints the agent's namespace with what the agent reads there (stack-config,
# access secret, Agent) and one object of each of the extra kinds of
# extra_kind_crds: prefix group count.
agent_objects() {
  local prefix=$1 group=$2 count=$3 token_info i
  token_info="$(printf '{"access_token": "%s-token"}' "$prefix" | base64 -w0)"
  cat <<YAML
apiVersion: v1
kind: Namespace
metadata: {name: $ns}
---
apiVersion: v1
kind: ConfigMap
metadata: {name: stack-config, namespace: $ns}
data: {cluster_name: $prefix-cluster, resource_uid: $prefix-cluster-uid}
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
  for ((i = 0; i < count; i++)); do
    printf -- '---\napiVersion: %s/v1\nkind: %s%d\nmetadata: {name: one, namespace: %s}\n' \
      "$group" "${prefix^}" "$i" "$ns"
  done
}

# Prints a value of the cluster's kubeconfig: key.
kubeconfig_value() { awk -v k="$1:" '$1 == k {print $2; exit}' "$work/kubeconfig"; }

# Starts the test cluster in work with the agent's CRDs and waits until it is
# ready; then writes its client credentials beside the kubeconfig and sets
# api_server and api_port: kinds (for the message) launcher-argument...
start_cluster() {
  echo "$bench_name: starting the test cluster with $1 extra kinds (work in $work)" >&2
  shift
  "$launcher" --dir "$work" --crd deploy-crds/11-detachconfigs.yaml --crd deploy-crds/10-agents.yaml \
    --crd test/manifests/widgets.yaml --crd deploy-crds/12-syncconfigurations.yaml "$@" \
    >"$work/cluster.log" 2>&1 &
  cluster_pid=$!
  wait_for "$work/cluster.log" "^ready" 600 || { cat "$work/cluster.log" >&2; exit 1; }
  kubeconfig_value certificate-authority-data | base64 -d >"$work/api-ca.pem"
  kubeconfig_value client-certificate-data | base64 -d >"$work/api-cert.pem"
  kubeconfig_value client-key-data | base64 -d >"$work/api-key.pem"
  api_server="$(kubeconfig_value server)"
  api_port="${api_server##*:}"
}

# curl options of every api request (-f: an HTTP error fails it).
api_options=()
# A request to the API server as the cluster's client, the answer dropped:
# method path [body [content-type, default application/json]].
api() {
  curl -sS "${api_options[@]}" --cacert "$work/api-ca.pem" --cert "$work/api-cert.pem" \
    --key "$work/api-key.pem" -X "$1" -H "Content-Type: ${4:-application/json}" ${3:+--data "$3"} \
    "$api_server$2" >/dev/null
}

# Starts a local control plane that notes each kind's first event and waits
# for its address: sets cp_address and cp_ca: directory first-events-file log
# [controlplane-server-argument...].
start_controlplane() {
  "$build/test/controlplane/controlplane-server" --dir "$1" --first-events "$2" "${@:4}" >"$3" 2>&1 &
  pids+=($!)
  wait_for "$3" "server name" 30
  cp_address="$(awk '{print $1; exit}' "$3")"
  cp_ca="$1/ca.pem"
}

# Starts the agent against the cluster and the control plane in ns, with
# more environment: sets agent_pid: log metrics-port probe-port [NAME=VALUE...].
start_agent() {
  local log=$1 metrics_port=$2 probe_port=$3
  shift 3
  env POD_NAMESPACE="$ns" "$@" "$agent" --kubeconfig "$work/kubeconfig" \
    --server "$cp_address" --server-name controlplane.test --pxq-ca "$cp_ca" \
    --metrics-bind-port "127.0.0.1:$metrics_port" --health-probe-bind-address "127.0.0.1:$probe_port" \
    --log-format text >"$log" 2>&1 &
  agent_pid=$!
  pids+=($agent_pid)
}

# Prints the pattern of the lines of a first-events file that note the first
# RESYNC of configmaps or of an extra kind of extra_kind_crds: prefix group.
resync_pattern() { echo "^[0-9]+ RESYNC (configmaps|$1[0-9]+s\.$2)\$"; }

# Waits up to 300 s for the first RESYNC of configmaps and of each extra kind;
# exits if the agent ends or they do not all come: first-events-file prefix
# group count agent-log directory (the last two for the messages).
wait_first_resyncs() {
  local pattern want=$(($4 + 1)) got=0 i
  pattern="$(resync_pattern "$2" "$3")"
  for ((i = 0; i < 3000 && got < want; i++)); do
    got="$(grep -cE "$pattern" "$1" 2>/dev/null || true)"
    kill -0 "$agent_pid" 2>/dev/null || { echo "$bench_name: the agent ended; $5" >&2; exit 1; }
    sleep 0.1
  done
  ((got == want)) || { echo "$bench_name: $got of $want kinds synced; $6" >&2; exit 1; }
}
