#!/usr/bin/env bash
# Runs our benchmarks and their peers side by side on the same data, one
# after the other:
#   template: our render of an overlay over a Secret of 1 MB of data and Go's
#          text/template with Sprig rendering the same overlay over the same
#          data (the same output);
#   stream: the event stream against a raw gRPC client sending the same
#          events to the same local control plane with the same buffer hint
#          (and, beside it, the raw client writing each event at once), each
#          side's CPU per event beside its rate, and one event's latency,
#          p50 and p99 of each side (sync_stream_benchmark);
# then one test cluster, the objects loaded once, and
#   cache: our informer cache and a Go shared informer on the same Pods (and
#          that informer dropping field ownership, as ours does);
#   list:  our paged list-and-decode and the Go client's on the same ConfigMaps
#          (both over JSON; the Go client's protobuf default for reference),
#          and ours item by item, as informers and observers list; each
#          client's own CPU time per object beside its objects per second,
#          as the API server on the same cores sets the wall clock's pace;
# and prints each figure and ratio on one line per comparison. GROWTH=1
# runs bench/growth.sh at the end; bench/changes.sh (CPU per ConfigMap change
# end to end against a client-go informer on the same changes) and
# bench/churn.sh run on their own.
#
#   bench/compare.sh [pods] [configmaps]     (defaults 20000 and 50000)
#
# COMPARE="template stream cache list" (the default) picks the comparisons.
# Needs the release build (cmake --preset release && cmake --build --preset
# release) and Go; builds the Go programs with bench/reference/build.sh.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
release="${AGENT_RELEASE_DIR:-$root/build/release}"
pods="${1:-20000}"
configmaps="${2:-50000}"
compare=" ${COMPARE:-template stream cache list} "
wants() { [[ "$compare" == *" $1 "* ]]; }

needed=()
wants template && needed+=(platform/template/bench/template_bench)
wants stream && needed+=(agent/pkg/sync-agent/bench/sync_stream_benchmark)
wants cache && needed+=(test/manager/manager_cache_memory_benchmark)
wants list && needed+=(platform/kube/bench/kube_list_bench)
if wants cache || wants list; then needed+=(bench/bench_cluster); fi
for b in "${needed[@]}"; do
  [ -x "$release/$b" ] || { echo "compare.sh: $release/$b is missing: build the release preset" >&2; exit 1; }
done
ref="$("$here/reference/build.sh" "$release/bench/reference")"

# The RESULT line of a run as shell variables with the given prefix.
result() {  # prefix command...
  local prefix=$1 out
  shift
  out="$("$@")" || { echo "compare.sh: $* failed" >&2; exit 1; }
  eval "$(grep '^RESULT ' <<<"$out" | tail -1 | cut -d' ' -f2- | tr ' ' '\n' | sed "s/^/${prefix}_/")"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mb() { awk -v a="$1" 'BEGIN { printf "%.1f MB", a / 1e6 }'; }
# Microseconds of CPU per object.
us() { awk -v s="$1" -v n="$2" 'BEGIN { printf "%.1f", s * 1e6 / n }'; }

if wants template; then
  rounds=21
  # The parse figures are not compared: the largest parse text is kept small.
  result ourt "$release/platform/template/bench/template_bench" "$rounds" 10000
  result got "$ref/templaterender" -rounds "$rounds"
  [ "$ourt_output_bytes" = "$got_output_bytes" ] ||
    echo "compare.sh: the renders differ in size: ours $ourt_output_bytes, Go $got_output_bytes bytes" >&2
  echo "template render, $ourt_output_bytes bytes out (median of $rounds): ours ${ourt_render_ms} ms," \
    "Go text/template + Sprig ${got_render_ms} ms; ours / Go $(ratio "$ourt_render_ms" "$got_render_ms")" \
    "(1 or less: at or below Go's time)"
fi

if wants stream; then
  result ours_stream "$release/agent/pkg/sync-agent/bench/sync_stream_benchmark"
  # Like for like: the raw client with the hint the stream's sender gives
  # (more events follow), as a sender of its own on gRPC would write; the
  # raw client writing each event at once beside it, the figure printed
  # before.
  n=$ours_stream_events
  echo "event stream, $n events of about 1 KB:" \
    "ours $ours_stream_stream_events_per_second events/s" \
    "($(us "$ours_stream_stream_cpu_seconds" "$n") us of CPU an event)," \
    "raw gRPC client with the same hint $ours_stream_raw_events_per_second events/s" \
    "($(us "$ours_stream_raw_cpu_seconds" "$n") us); ours / raw" \
    "$(ratio "$ours_stream_stream_events_per_second" "$ours_stream_raw_events_per_second")," \
    "CPU ours / raw $(ratio "$ours_stream_stream_cpu_seconds" "$ours_stream_raw_cpu_seconds");" \
    "raw writing each at once $ours_stream_unhinted_raw_events_per_second events/s" \
    "($(us "$ours_stream_unhinted_raw_cpu_seconds" "$n") us), ours / that" \
    "$(ratio "$ours_stream_stream_events_per_second" "$ours_stream_unhinted_raw_events_per_second")"
  echo "one event at a time, sent to held ($ours_stream_latency_events each):" \
    "ours p50 $ours_stream_stream_latency_p50_us us, p99 $ours_stream_stream_latency_p99_us us;" \
    "raw gRPC client p50 $ours_stream_raw_latency_p50_us us, p99 $ours_stream_raw_latency_p99_us us"
fi

wants cache || wants list || exit 0

# The cluster holder keeps the cluster up while its standard input is open.
coproc CLUSTER { exec "$release/bench/bench_cluster" "$pods" "$configmaps"; }
holder_in=${CLUSTER[1]}
stop() { exec {holder_in}>&- 2>/dev/null || true; wait "$CLUSTER_PID" 2>/dev/null || true; }
trap stop EXIT
echo "loading $pods Pods and $configmaps ConfigMaps into a test cluster ..." >&2
read -r line <&"${CLUSTER[0]}" || { echo "compare.sh: the cluster holder failed" >&2; exit 1; }
eval "$(tr ' ' '\n' <<<"$line" | grep -E '^(kubeconfig|pods|configmaps)=' | sed 's/^/cluster_/')"

if wants cache; then
  result ours "$release/test/manager/manager_cache_memory_benchmark" "$pods" \
    --kubeconfig "$cluster_kubeconfig" --namespace "$cluster_pods"
  result go "$ref/cacheinformer" -kubeconfig "$cluster_kubeconfig" -namespace "$cluster_pods" \
    -count "$pods"
  # Ours drops field ownership; the same Go informer doing so too, for reference.
  result gos "$ref/cacheinformer" -kubeconfig "$cluster_kubeconfig" -namespace "$cluster_pods" \
    -count "$pods" -strip-managed-fields
  echo "cache, $ours_pods Pods ($(mb "$ours_json_bytes") JSON): ours $(mb "$ours_heap_bytes") in use" \
    "($(ratio "$ours_heap_bytes" "$ours_json_bytes")x JSON), Go informer $(mb "$go_heap_bytes")" \
    "($(ratio "$go_heap_bytes" "$ours_json_bytes")x JSON); ours / Go $(ratio "$ours_heap_bytes" "$go_heap_bytes");" \
    "Go without field ownership $(mb "$gos_heap_bytes"), ours / that $(ratio "$ours_heap_bytes" "$gos_heap_bytes")"
  echo "cache reads: ours ${ours_get_us} us a Pod by key, ${ours_list_us} us listing;" \
    "parsing the JSON text ${ours_parse_us} us; read / parse $(ratio "$ours_get_us" "$ours_parse_us")"
fi

wants list || exit 0

result ourl "$release/platform/kube/bench/kube_list_bench" "$configmaps" \
  --kubeconfig "$cluster_kubeconfig" --namespace "$cluster_configmaps"
result gol "$ref/configmaplist" -kubeconfig "$cluster_kubeconfig" -namespace "$cluster_configmaps" \
  -count "$configmaps"
# The typed Go client's default wire format for built-in kinds, for reference.
result gop "$ref/configmaplist" -kubeconfig "$cluster_kubeconfig" -namespace "$cluster_configmaps" \
  -count "$configmaps" -wire protobuf
ours_rate=$(awk -v n="$ourl_objects" -v s="$ourl_seconds" 'BEGIN { printf "%.0f", n / s }')
go_rate=$(awk -v n="$gol_objects" -v s="$gol_seconds" 'BEGIN { printf "%.0f", n / s }')
pb_rate=$(awk -v n="$gop_objects" -v s="$gop_seconds" 'BEGIN { printf "%.0f", n / s }')
base_rate=$(awk -v n="$ourl_objects" -v s="$ourl_baseline_seconds" 'BEGIN { printf "%.0f", n / s }')
echo "list, $ourl_objects ConfigMaps ($(mb "$ourl_bytes") JSON): ours $ours_rate objects/s," \
  "Go $go_rate objects/s, transport baseline $base_rate objects/s; ours / Go" \
  "$(ratio "$ours_rate" "$go_rate"), ours / baseline $(ratio "$ours_rate" "$base_rate");" \
  "Go over protobuf $pb_rate objects/s, ours / that $(ratio "$ours_rate" "$pb_rate")"
items_rate=$(awk -v n="$ourl_objects" -v s="$ourl_items_seconds" 'BEGIN { printf "%.0f", n / s }')
echo "list item by item (as informers and observers list): ours $items_rate objects/s;" \
  "ours / Go $(ratio "$items_rate" "$go_rate"), ours / baseline $(ratio "$items_rate" "$base_rate");" \
  "peak RSS $(mb "$ourl_items_peak_rss_bytes")"
# CPU per object: this side's own process only, so the API server's share
# of the cores drops out.
echo "list CPU per object (the client's own process): ours $(us "$ourl_cpu_seconds" "$ourl_objects") us," \
  "Go $(us "$gol_cpu_seconds" "$gol_objects") us, transport baseline" \
  "$(us "$ourl_baseline_cpu_seconds" "$ourl_objects") us; Go / ours" \
  "$(ratio "$(us "$gol_cpu_seconds" "$gol_objects")" "$(us "$ourl_cpu_seconds" "$ourl_objects")")x;" \
  "Go over protobuf $(us "$gop_cpu_seconds" "$gop_objects") us, that / ours" \
  "$(ratio "$(us "$gop_cpu_seconds" "$gop_objects")" "$(us "$ourl_cpu_seconds" "$ourl_objects")")x;" \
  "item by item $(us "$ourl_items_cpu_seconds" "$ourl_objects") us"
echo "list peak RSS: ours $(mb "$ourl_peak_rss_bytes"), Go $(mb "$gol_peak_rss_bytes")" \
  "(over protobuf $(mb "$gop_peak_rss_bytes")); ours / Go $(ratio "$ourl_peak_rss_bytes" "$gol_peak_rss_bytes")"
if [ "${GROWTH:-0}" = 1 ]; then AGENT_BUILD_DIR="$release" "$here/growth.sh"; fi  # see growth.sh
