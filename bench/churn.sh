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
# shellcheck source=bench/lib.sh
. "$here/lib.sh" churn.sh
kinds="${CHURN_KINDS:-60}"
rounds="${CHURN_ROUNDS:-30}"
few="${CHURN_FEW_SECONDS:-2}"
many="${CHURN_MANY_SECONDS:-3}"
settle="${SETTLE_SECONDS:-10}"
rest="${REST_SECONDS:-60}"
group=churn.bench.example

make_work
extra_kind_crds churn "$group" "$kinds" >"$work/crds.yaml"
agent_objects churn "$group" "$kinds" >"$work/objects.yaml"
start_cluster "$kinds" --crd "$work/crds.yaml" --object "$work/objects.yaml"
# A request the API server refuses ends the run.
api_options=(-f)
all='"configmaps"'
for ((i = 0; i < kinds; i++)); do all+=", \"churn${i}s.$group\""; done
sync_path="/apis/intents.qalm.example/v1alpha1/namespaces/$ns/syncconfigurations"
api POST "$sync_path" \
  "{\"apiVersion\": \"intents.qalm.example/v1alpha1\", \"kind\": \"SyncConfiguration\",
    \"metadata\": {\"name\": \"churn\"}, \"spec\": {\"watchResources\": [$all]}}"
watch() {  # the kinds, as a JSON list's items
  api PATCH "$sync_path/churn" "{\"spec\": {\"watchResources\": [$1]}}" application/merge-patch+json
}

mkdir -p "$work/cp"
start_controlplane "$work/cp" "$work/first-events" "$work/controlplane.log"
# shellcheck disable=SC2086 # CHURN_AGENT_ENV is a list of NAME=VALUE words
start_agent "$work/agent.log" "$(free_port)" "$(free_port)" ${CHURN_AGENT_ENV:-}
wait_first_resyncs "$work/first-events" churn "$group" "$kinds" "$work/agent.log" "$work"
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
