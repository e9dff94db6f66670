#!/usr/bin/env bash
# The README's installation as an operator runs it, on a real single-node
# cluster (test/node/run.sh) with the agent's image (scripts/image) and the
# project's own control plane (controlplane-server) inside the node's network
# namespace: the shell blocks of its "Installing in a cluster" section in
# order, step 5 done as the text says, the check of the last step included.
# Then what a Pod shows: it is Ready with no restarts and no failed probe, its
# intent is applied and ingest events arrive, the idle figures the README and
# the Deployment's comments give are the ones measured here, a rollout hands
# the leader lease over within the lease duration and a few seconds (the new
# pod reaching the control plane through an https proxy whose certificate
# chains to one of the image's system roots, with no CA bundle of its own), a
# deleted pod's container ends at once with 143, and the guide's removal
# leaves what the guide says it leaves. Prints the node's start time, the
# installation's time and the agent's idle figures in its pod.
#
#   node_install_test.sh AGENT_BINARY CONTROLPLANE_SERVER SOURCE_DIR
set -euo pipefail

ns=corvane-system-qalm
lease=agent.qalm.example
cp_port=7443

say() { echo "node_install_test: $*"; }
fail() {
  echo "node_install_test: FAILED: $*" >&2
  exit 1
}

if [ "${1:-}" != "--on-node" ]; then
  (($# == 3)) || fail "usage: node_install_test.sh AGENT_BINARY CONTROLPLANE_SERVER SOURCE_DIR"
  agent="$(realpath "$1")"
  controlplane="$(realpath "$2")"
  src="$(realpath "$3")"
  # The Dockerfile installs the package of every library the binary names
  # (a sanitizer build's runtimes apart), so its image runs what this one does.
  missing=""
  for lib in $(readelf -d "$agent" | awk '/NEEDED/ { gsub(/[][]/, "", $5); print $5 }'); do
    case "$lib" in libasan.* | libubsan.*) continue ;; esac
    path="$(ldd "$agent" | awk -v l="$lib" '$1 == l { print $3 }')"
    package="$({ dpkg-query -S "$(realpath "$path")" 2>/dev/null || dpkg-query -S "$path"; } |
      head -1 | cut -d: -f1)"
    grep -qw -- "$package" "$src/Dockerfile" || missing+=" $package ($lib)"
  done
  [ -z "$missing" ] || fail "the Dockerfile does not install:$missing"
  # An https proxy without a CA bundle, and a kubeconfig without CA data, are
  # checked against the system's roots.
  grep -qw -- ca-certificates "$src/Dockerfile" || fail "the Dockerfile does not install ca-certificates"
  for t in /usr/sbin/squid /usr/sbin/haproxy; do
    [ -x "$t" ] || fail "$t is not installed (scripts/setup installs it)"
  done
  work="$(mktemp -d /tmp/agent-node-install.XXXXXX)"
  chmod 755 "$work"
  # A root of the test's own, standing for a public CA: the image holds it
  # among the system's roots, as it holds those of the ca-certificates
  # package; the proxy's certificate chains to it through an intermediate.
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=node-install-public-root \
    -keyout "$work/root-ca.key" -out "$work/root-ca.crt" >"$work/pki.log" 2>&1 ||
    fail "cannot make the test's root CA: $(cat "$work/pki.log")"
  # The image of the binary and the libraries it links, as the tests make it.
  # A sanitizer build's quarantine would take most of the Deployment's memory
  # limit; its leak check is the unit tests' business.
  env=()
  if readelf -d "$agent" | grep -q 'NEEDED.*libasan'; then
    env=(--env ASAN_OPTIONS=quarantine_size_mb=16:detect_leaks=0)
  fi
  "$src/scripts/image" --binary "$agent" --name agent.test/corvane-agent:latest "${env[@]}" \
    --extra-root-ca "$work/root-ca.crt" --out "$work/agent.oci.tar" >/dev/null
  status=0
  "$src/test/node/run.sh" --image "$work/agent.oci.tar" \
    "$0" --on-node "$work" "$controlplane" "$src" || status=$?
  if ((status == 0)); then rm -rf "$work"; else echo "node_install_test: kept $work" >&2; fi
  exit "$status"
fi
work="$2"
controlplane="$3"
src="$4"
. "$src/test/e2e/readme_blocks.sh"
say "the node was up in ${NODE_UP_SECONDS}s"

cp_pid=""
proxy_pids=()
on_exit() {
  local status=$?
  [ -n "$cp_pid" ] && kill -TERM "$cp_pid" 2>/dev/null && wait "$cp_pid" 2>/dev/null
  local p
  for p in "${proxy_pids[@]}"; do kill -TERM "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  if ((status != 0)); then
    echo "----- the agent's pods" >&2
    kubectl -n "$ns" get pods -o wide >&2 2>&1 || true
    kubectl -n "$ns" describe pods >&2 2>&1 | tail -n 60 || true
    kubectl -n "$ns" logs deployment/corvane-agent --tail=40 >&2 2>&1 || true
    tail -n 20 "$work"/proxy/*.log >&2 2>/dev/null || true
    # The node's logs go with the work directory, which is kept.
    cp -r "$NODE_DIR/log" "$work/node-log" 2>/dev/null || true
    echo "node_install_test: the node's logs are in $work/node-log" >&2
  fi
  exit "$status"
}
trap on_exit EXIT

# until SECONDS WHAT COMMAND...: polls COMMAND until it succeeds.
until_ok() {
  local seconds="$1" what="$2"
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || fail "no $what after ${seconds}s"
    sleep 0.2
  done
}
now_ms() { date +%s%3N; }

# --- The control plane, where the pod reaches it: on the node's address. It
# holds one intent, a Widget in a namespace of its own, which the removal
# must leave.
cat >"$work/widget.json" <<'JSON'
{"apiVersion": "intents.qalm.example/v1alpha1", "kind": "Widget",
 "metadata": {"name": "install-widget", "namespace": "default", "labels": {"install": "yes"}},
 "spec": {"size": 3}}
JSON
"$controlplane" --dir "$work" --host "$NODE_IP" --port "$cp_port" \
  --intent "install-widget=Widget=$work/widget.json" >"$work/controlplane.log" 2>&1 &
cp_pid=$!
until_ok 30 "control plane" grep -q "server name" "$work/controlplane.log"

# The intent's kind comes with the product that owns it, not with the agent.
kubectl apply --server-side -f "$src/test/manifests/widgets.yaml" >/dev/null
kubectl wait --for=condition=Established --timeout=60s crd --all >/dev/null

# --- The guide's shell blocks, one file each, as written (the list item's
# indentation taken off); the removal is the block after the numbered steps.
readme_install_blocks "$src/README.md" "$work/step"
steps=("$work"/step*.sh)
((${#steps[@]} >= 9)) || fail "found ${#steps[@]} blocks in README.md"
removal="${steps[-1]}"
grep -q 'kubectl delete' "$removal" || fail "the section's last block is not the removal"
unset 'steps[-1]'

# What the operator has: the control plane's CA bundle, address and name,
# this cluster's UID and an access token; a copy of the manifests to edit.
export CA_FILE="$work/ca.pem" CLUSTER_UID="node-install-uid" CLUSTER_NAME="node-install"
export ACCESS_TOKEN="node-install-token" HOME="$work/home"
mkdir -p "$HOME" "$work/src"
cp -r "$src/deploy" "$src/deploy-crds" "$src/deploy-remote-actions" "$work/src/"
read -r image_name image_digest < <(grep corvane-agent "$NODE_IMAGES")
image="${image_name%:*}@$image_digest"

# Step 5: the image pinned by digest and the control plane's address.
deployment="$work/src/deploy/40-deployment.yaml"
sed -i -e "s#^\(\s*image:\).*#\1 $image#" \
  -e "s#--server=.*#--server=$NODE_IP:$cp_port#" \
  -e "s#--server-name=.*#--server-name=controlplane.test#" "$deployment"
grep -q "image: $image" "$deployment" || fail "step 5 found no image line to set"

cd "$work/src"
install_start=$(now_ms)
for step in "${steps[@]}"; do
  say "running $(tr '\n' ' ' <"$step")"
  if ! timeout 300 bash -euo pipefail "$step" >"$step.out" 2>&1; then
    cat "$step.out" >&2
    fail "the step above failed"
  fi
done
install_ms=$(($(now_ms) - install_start))
grep -q '^ok' "$work"/step*.sh.out || fail "the check's /healthz did not answer ok"
say "the installation's steps took $((install_ms / 1000)).$(((install_ms % 1000) / 100))s"

# --- The pod as the kubelet sees it.
pod_json() { kubectl -n "$ns" get pods -l app.kubernetes.io/name=corvane-agent -o json; }
pod="$(kubectl -n "$ns" get pods -l app.kubernetes.io/name=corvane-agent \
  -o jsonpath='{.items[0].metadata.name}')"
ready="$(kubectl -n "$ns" get pod "$pod" -o jsonpath='{.status.conditions[?(@.type=="Ready")].status}')"
[ "$ready" = True ] || fail "pod $pod is not Ready ($ready)"

# The intent applied: its Widget exists with the intent's annotation.
until_ok 60 "Widget of the intent" kubectl -n default get widget install-widget
kubectl -n default get widget install-widget -o jsonpath='{.metadata.annotations}' |
  grep -q IntentID || fail "the Widget lacks the intent's annotation"
# A leader: the lease is held by this pod.
holder() { kubectl -n "$ns" get lease "$lease" -o jsonpath='{.spec.holderIdentity}' 2>/dev/null; }
holder_is() { [[ "$(holder)" == "$1"* ]]; }
until_ok 60 "lease held by $pod" holder_is "$pod"

# --- Idle figures: the container's cgroup and the agent's process, over a
# window of 10 s once it has run a while.
container_id="$(kubectl -n "$ns" get pod "$pod" -o jsonpath='{.status.containerStatuses[0].containerID}')"
container_id="${container_id#containerd://}"
agent_pid="$(ctr --address "$NODE_DIR/containerd/containerd.sock" -n k8s.io tasks ls |
  awk -v id="$container_id" '$1 == id { print $2 }')"
[ -n "$agent_pid" ] && [ -d "/proc/$agent_pid" ] || fail "no process for container $container_id"
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$agent_pid/stat"; }
t0=$(now_ms)
c0=$(cpu_ticks)
sleep 10
c1=$(cpu_ticks)
t1=$(now_ms)
hz=$(getconf CLK_TCK)
memcg="$(awk -F: '$2 ~ /(^|,)memory(,|$)/ { print $3 } $2 == "" { print $3 }' "/proc/$agent_pid/cgroup" | head -1)"
if [ -f "/sys/fs/cgroup/memory$memcg/memory.usage_in_bytes" ]; then
  cg="/sys/fs/cgroup/memory$memcg"
  usage=$(cat "$cg/memory.usage_in_bytes")
  inactive=$(awk '$1 == "total_inactive_file" { print $2 }' "$cg/memory.stat")
else
  cg="/sys/fs/cgroup$memcg"
  usage=$(cat "$cg/memory.current")
  inactive=$(awk '$1 == "inactive_file" { print $2 }' "$cg/memory.stat")
fi
rss_kib=$(awk '$1 == "VmRSS:" { print $2 }' "/proc/$agent_pid/status")
threads=$(awk '$1 == "Threads:" { print $2 }' "/proc/$agent_pid/status")
say "$(awk -v u="$usage" -v i="$inactive" -v r="$rss_kib" -v t="$threads" \
  -v c=$((c1 - c0)) -v hz="$hz" -v ms=$((t1 - t0)) 'BEGIN {
    printf "idle in the pod: cgroup memory %.1f MiB (working set %.1f MiB), process RSS %.1f MiB, %d threads, CPU %.2f%% of a core over %.1fs",
      u / 1048576, (u - i) / 1048576, r / 1024, t, 100 * c / hz / (ms / 1000), ms / 1000 }')"

# The idle figures the README and the Deployment's comments give: the same
# in both, and the thread count the one measured here, give or take the few
# threads that pools start and end. Memory and CPU are the release build's
# (.ci/run's run of this test prints them) and vary with the machine, so
# only their agreement is checked.
idle_figures() {  # TEXT: "resident N", "charged N", "threads N", "cpu N[ to M]", one a line
  local what pattern found
  for what in resident charged threads cpu; do
    case "$what" in
      resident) pattern='about [0-9.]+ MiB resident' ;;
      charged) pattern='[0-9.]+ MiB (are |of it )?charged' ;;
      threads) pattern='about [0-9]+ threads' ;;
      cpu) pattern='[0-9.]+( to [0-9.]+)? ?% of a core' ;;
    esac
    found="$(grep -oE "$pattern" <<<"$1" | sed -E 's/^about //; s/ ?(MiB|threads|%).*//' | sort -u)"
    [ "$(wc -l <<<"$found")" = 1 ] && [ -n "$found" ] || return 1
    echo "$what $found"
  done
}
readme_text="$(tr '\n' ' ' <"$src/README.md" | tr -s ' ')"
deployment_text="$(sed -nE 's/^\s*#\s?//p' "$src/deploy/40-deployment.yaml" | tr '\n' ' ' | tr -s ' ')"
readme_figures="$(idle_figures "$readme_text")" ||
  fail "README.md does not give each idle figure (resident, charged, threads, CPU) once"
deployment_figures="$(idle_figures "$deployment_text")" ||
  fail "the Deployment's comments do not give each idle figure (resident, charged, threads, CPU) once"
[ "$readme_figures" = "$deployment_figures" ] ||
  fail "the Deployment's comments give other idle figures than README.md:" \
    "$(tr '\n' ';' <<<"$deployment_figures") against $(tr '\n' ';' <<<"$readme_figures")"
stated_threads="$(awk '$1 == "threads" { print $2 }' <<<"$readme_figures")"
((threads >= stated_threads - 4 && threads <= stated_threads + 4)) ||
  fail "README.md and the Deployment say about $stated_threads threads; the agent runs $threads"

# Probes: the container never restarted, and after start-up (whose probe
# may knock before the port listens: that is what its threshold is for) no
# probe failed.
restarts="$(kubectl -n "$ns" get pod "$pod" -o jsonpath='{.status.containerStatuses[0].restartCount}')"
[ "$restarts" = 0 ] || fail "pod $pod restarted $restarts times"
unhealthy="$(kubectl -n "$ns" get events --field-selector "involvedObject.name=$pod,reason=Unhealthy" \
  -o jsonpath='{range .items[*]}{.message}{"\n"}{end}' | grep -v '^Startup probe failed' || true)"
[ -z "$unhealthy" ] || fail "probes of $pod failed: $unhealthy"

# --- An https proxy on the node, as a user's explicit proxy with a publicly
# signed certificate: haproxy terminates TLS with a certificate that chains
# to the image's extra root and hands the stream to squid, which opens the
# CONNECT tunnels. The proxy secret names it and holds no CA bundle, so the
# agent checks the proxy against the system's roots; the agent reads the
# secret when it first dials, so the rollout's new pod is the one that uses it.
proxy_dir="$work/proxy"
mkdir -p "$proxy_dir"
# Squid drops root for its own user, which writes its logs here.
chmod 777 "$proxy_dir"
(
  cd "$proxy_dir"
  printf 'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n' >ca.ext
  openssl req -newkey rsa:2048 -nodes -subj /CN=node-install-intermediate -keyout ca.key -out ca.csr
  openssl x509 -req -in ca.csr -CA "$work/root-ca.crt" -CAkey "$work/root-ca.key" \
    -CAcreateserial -days 2 -extfile ca.ext -out ca.crt
  printf 'subjectAltName=IP:%s\nextendedKeyUsage=serverAuth\n' "$NODE_IP" >proxy.ext
  openssl req -newkey rsa:2048 -nodes -subj /CN=proxy.node-install.test -keyout proxy.key \
    -out proxy.csr
  openssl x509 -req -in proxy.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
    -extfile proxy.ext -out proxy.crt
  cat proxy.crt ca.crt proxy.key >front.pem
) >"$proxy_dir/pki.log" 2>&1 || fail "cannot make the proxy's certificate: $(cat "$proxy_dir/pki.log")"
cat >"$proxy_dir/squid.conf" <<CONF
http_port 127.0.0.1:3128
pid_filename none
cache_log $proxy_dir/cache.log
access_log stdio:$proxy_dir/access.log
cache deny all
netdb_filename none
coredump_dir $proxy_dir
visible_hostname squid.node-install.test
shutdown_lifetime 0 seconds
hosts_file $proxy_dir/hosts
dns_nameservers 127.0.0.1
http_access allow all
CONF
: >"$proxy_dir/hosts"
cat >"$proxy_dir/haproxy.cfg" <<CONF
global
  maxconn 256
defaults
  mode tcp
  timeout connect 5s
  timeout client 10m
  timeout server 10m
frontend front
  bind $NODE_IP:3443 ssl crt $proxy_dir/front.pem
  default_backend back
backend back
  server squid 127.0.0.1:3128
CONF
/usr/sbin/squid -N -f "$proxy_dir/squid.conf" >"$proxy_dir/squid.log" 2>&1 &
proxy_pids+=($!)
/usr/sbin/haproxy -db -f "$proxy_dir/haproxy.cfg" >"$proxy_dir/haproxy.log" 2>&1 &
proxy_pids+=($!)
listens() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }
until_ok 30 "squid on 127.0.0.1:3128" listens 127.0.0.1 3128
until_ok 30 "haproxy on $NODE_IP:3443" listens "$NODE_IP" 3443
proxy_url="https://$NODE_IP:3443"
kubectl -n "$ns" create secret generic pxq-proxy-secret --from-literal=http-url="$proxy_url" \
  >/dev/null
kubectl -n "$ns" annotate secret pxq-proxy-secret qalm.example/proxy_type=explicit >/dev/null

# --- A rollout restart: the new replica takes the lease once the old one has
# gone, within the lease's duration and a few seconds.
duration="$(kubectl -n "$ns" get lease "$lease" -o jsonpath='{.spec.leaseDurationSeconds}')"
old="$pod"
rollout_start=$(now_ms)
kubectl -n "$ns" rollout restart deployment/corvane-agent >/dev/null
old_gone_ms=""
new_holder_ms=""
deadline=$((SECONDS + 180))
while ((SECONDS < deadline)); do
  if [ -z "$old_gone_ms" ]; then
    deleting="$(kubectl -n "$ns" get pod "$old" -o jsonpath='{.metadata.deletionTimestamp}' 2>&1 || true)"
    [ -n "$deleting" ] && old_gone_ms=$(now_ms)
  fi
  h="$(holder)"
  if [ -n "$h" ] && [[ "$h" != "$old"* ]]; then
    new_holder_ms=$(now_ms)
    break
  fi
  sleep 0.2
done
[ -n "$new_holder_ms" ] || fail "no new lease holder 180s after the rollout restart (holder $(holder))"
[ -n "$old_gone_ms" ] || old_gone_ms=$new_holder_ms
handover_ms=$((new_holder_ms - old_gone_ms))
say "rollout restart: the old pod was told to stop $(((old_gone_ms - rollout_start) / 1000))s in;" \
  "the new one held the lease $((handover_ms / 1000)).$(((handover_ms % 1000) / 100))s later (lease ${duration}s)"
# Bounded generously for a loaded machine: it takes 15 to 18 s here, while a
# replica that outlives SIGTERM renews for the 30 s grace period first.
((handover_ms <= (duration + 10) * 1000)) ||
  fail "the lease was handed over $((handover_ms / 1000))s after the old pod was told to stop (lease ${duration}s)"
timeout 200 kubectl -n "$ns" rollout status deployment/corvane-agent --timeout=180s >/dev/null ||
  fail "the restarted rollout did not finish"
# The new pod dials through the proxy (a failed handshake would have ended
# its start-up): haproxy holds connections from it, and the control plane's
# connections all come from squid, on the node's own address (the pods'
# sockets are in their own namespaces; these are the node's ends).
new_pod="$(holder)"
new_pod="${new_pod%_*}"
new_log="$(kubectl -n "$ns" logs "$new_pod")"
grep -qF "control-plane connection: explicit proxy of the proxy secret $proxy_url" <<<"$new_log" ||
  fail "pod $new_pod does not say it dials through the proxy secret's $proxy_url"
at_proxy="$(ss -Htn state established "( sport = :3443 )")"
at_cp="$(ss -Htn state established "( sport = :$cp_port )")"
# The peer's address, an IPv4-mapped one as the plain address.
direct="$(awk -v n="$NODE_IP:" '{ p = $4; sub(/^\[::ffff:/, "", p); sub(/\]/, "", p) }
  index(p, n) != 1 { c++ } END { print c + 0 }' <<<"$at_cp")"
[ -n "$at_proxy" ] && ((direct == 0)) ||
  fail "the agent's connections do not all go through the proxy: at the proxy" \
    "$(tr '\n' ';' <<<"$at_proxy"), at the control plane $(tr '\n' ';' <<<"$at_cp")"

# --- A deleted pod: its container ends at once, with 143 (SIGTERM).
one_pod() {
  [ "$(kubectl -n "$ns" get pods -l app.kubernetes.io/name=corvane-agent -o name | wc -l)" = 1 ]
}
until_ok 60 "single pod after the rollout" one_pod
pod="$(kubectl -n "$ns" get pods -l app.kubernetes.io/name=corvane-agent \
  -o jsonpath='{.items[0].metadata.name}')"
kubectl -n "$ns" get pod "$pod" -w -o jsonpath='{.status.containerStatuses[0].state.terminated.exitCode}{"\n"}' \
  >"$work/exit-codes" 2>/dev/null &
watch_pid=$!
delete_start=$(now_ms)
timeout 120 kubectl -n "$ns" delete pod "$pod" >/dev/null || fail "kubectl delete pod did not return"
delete_ms=$(($(now_ms) - delete_start))
kill "$watch_pid" 2>/dev/null || true
wait "$watch_pid" 2>/dev/null || true
code="$(grep -v '^$' "$work/exit-codes" | tail -1 || true)"
say "kubectl delete pod returned in $((delete_ms / 1000)).$(((delete_ms % 1000) / 100))s; the container ended with ${code:-no status}"
[ "$code" = 143 ] || fail "the deleted pod's container ended with '${code:-no status}', not 143"
((delete_ms <= 10000)) || fail "kubectl delete pod took $((delete_ms / 1000))s"

# Squid logs a tunnel when it closes: the deleted pod's went through it.
grep -q "TCP_TUNNEL/200 .* CONNECT $NODE_IP:$cp_port " "$proxy_dir/access.log" ||
  fail "squid logged no tunnel to the control plane: $(cat "$proxy_dir/access.log" 2>&1)"
say "the agent reached the control plane through $proxy_url, whose certificate chains to a root of the image's"

# --- What the control plane saw: the intent APPLIED, ingest events.
kill -TERM "$cp_pid"
wait "$cp_pid" || true
cp_pid=""
grep -q "^intent install-widget: APPLIED" "$work/controlplane.log" ||
  fail "the control plane does not hold the intent as APPLIED: $(cat "$work/controlplane.log")"
grep -q "^ingest: [1-9][0-9]* events received" "$work/controlplane.log" ||
  fail "no ingest events arrived: $(cat "$work/controlplane.log")"
say "control plane: $(grep '^ingest:' "$work/controlplane.log")"

# --- The guide's removal leaves the agent's intents' objects and nothing of
# its own: not the namespace (nor so the objects of steps 2 to 4), not its
# cluster-wide objects.
say "running $(tr '\n' ' ' <"$removal")"
timeout 300 bash -euo pipefail "$removal" >"$removal.out" 2>&1 || {
  cat "$removal.out" >&2
  fail "the removal failed"
}
! kubectl get namespace "$ns" >/dev/null 2>&1 || fail "the namespace $ns is still there"
left="$(kubectl get clusterroles,clusterrolebindings -o name | grep corvane || true)"
[ -z "$left" ] || fail "the removal left $left"
kubectl -n default get widget install-widget >/dev/null || fail "the removal deleted the intent's Widget"
say "the README's installation runs on a real node, and its removal leaves the intent's objects"
