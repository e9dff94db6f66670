// Intents against plain API writes, in one run on one test cluster:
// - throughput: `count` Widget intents put at once, to the last object and
//   the last APPLIED at the control plane, against `count` sequential raw
//   creates (the reconciler has one worker);
// - latency: 200 intents put one at a time, each until a watch of the kind
//   sees its object, against one raw create round trip, as p50 and p99;
// - memory: the growth of the process (heap in use and RSS) while the
//   agent's cache of the applied kind takes in `applied` more Widgets,
//   against their JSON bytes as listed. They are shaped as an agent applies
//   them (IntentID and cluster-uid annotations, a spec) but carry another
//   cluster's UID label, so that the reconciler leaves them alone and only
//   the caches hold them; nothing else runs meanwhile.
//
//   build/release/agent/pkg/intent-agent/controllers/intents_benchmark [count] [applied]
//
// The reconciler refreshes the cluster UID at every reconcile as start-up
// wires it: from the stack configuration of its namespace (POD_NAMESPACE
// is the benchmark's namespace) through the watch that start-up runs.
//
// Starts its own test cluster (AGENT_TEST_CLUSTER_BIN, as the cluster tests)
// and control plane, and stops both at the end. Both sides share one API
// client without a client-side rate limit.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/pkg/intent-agent/controllers/testing/intent_agent.h"
#include "test/bench/memory.h"
#include "test/bench/objects.h"
#include "test/cluster/cluster.h"

namespace {

using agent::pkg::intent_agent::controllers::testing::IntentAgent;
using agent::pkg::intent_agent::controllers::testing::MakeIntent;
using Clock = std::chrono::steady_clock;
namespace intentpb = ::qalm::agent::v1alpha1::intent;

const platform::kube::GroupVersionResource kWidgets{"intents.qalm.example", "v1alpha1", "widgets"};
const platform::kube::GroupVersionKind kWidgetGVK{"intents.qalm.example", "v1alpha1", "Widget"};
constexpr char kClusterUID[] = "bench-uid";

std::string WidgetJSON(const std::string& ns, const std::string& name) {
  return R"({"apiVersion":"intents.qalm.example/v1alpha1","kind":"Widget","metadata":{)"
         R"("namespace":")" +
         ns + R"(","name":")" + name + R"("},"spec":{"size":1}})";
}

int Applied(IntentAgent& a, const std::string& prefix) {
  int n = 0;
  for (const auto& in : a.env.server().Intents()) {
    if (in.full_name().name().rfind(prefix, 0) == 0 && in.status().phase() == intentpb::APPLIED) {
      ++n;
    }
  }
  return n;
}

int Fail(const std::string& what, const platform::Status& s) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), s.message().c_str());
  return 1;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Widget i of the memory case: as applied for the intent "applied-i" by
// another cluster, with a spec of a few members.
platform::kube::Unstructured AppliedWidget(int i) {
  const std::string n = std::to_string(i);
  return platform::kube::Unstructured(platform::kube::Json{
      {"apiVersion", "intents.qalm.example/v1alpha1"},
      {"kind", "Widget"},
      {"metadata",
       {{"name", "applied-" + n},
        {"labels", {{"app", "web"}, {"cluster-uid", "bench-other"}}},
        {"annotations", {{"IntentID", "applied-" + n}, {"cluster-uid", "bench-other"}}}}},
      {"spec",
       {{"size", i},
        {"owner", "team-" + std::to_string(i % 9)},
        {"replicas", 3},
        {"settings", {{"mode", "fast"}, {"region", "zone-" + std::to_string(i % 4)}}}}}});
}

// Widgets of `ns` in the agent's cache (copies, freed on return).
size_t CachedWidgets(IntentAgent& a, const std::string& ns) {
  auto got =
      a.env.manager().GetCache()->List(platform::Context::Background(), kWidgetGVK, {ns, "", ""});
  return got.ok() ? got->size() : 0;
}

// Waits until the watch has seen an object named `name`; false when the
// watch ends first.
bool SeenByWatch(platform::kube::WatchStream& w, std::set<std::string>& seen,
                 const std::string& name) {
  while (seen.count(name) == 0) {
    auto ev = w.Next();
    if (!ev.ok() || !ev->has_value()) return false;
    seen.insert((*ev)->object.GetName());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int applied = argc > 2 ? std::atoi(argv[2]) : 10000;
  constexpr int kLatencySamples = 200;
  auto cluster = test::cluster::TestCluster::Get();
  if (!cluster.ok()) return Fail("test cluster", cluster.status());
  if (auto s = (*cluster)->InstallCRDs({AGENT_SOURCE_DIR "/test/manifests/widgets.yaml"});
      !s.ok()) {
    return Fail("CRDs", s);
  }
  auto ns = (*cluster)->CreateNamespace("bench-");
  if (!ns.ok()) return Fail("namespace", ns.status());
  auto applied_ns = (*cluster)->CreateNamespace("bench-applied-");
  if (!applied_ns.ok()) return Fail("namespace", applied_ns.status());
  // The agent's own namespace, with the stack configuration.
  setenv("POD_NAMESPACE", ns->c_str(), 1);

  int rc = 0;
  {
    IntentAgent a;
    if (auto s = a.Init((*cluster)->admin_kubeconfig_path(),
                        {.uid = kClusterUID, .ns = *ns, .qps = -1, .watch_cluster_uid = true});
        !s.ok()) {
      return Fail("init", s);
    }
    auto ctx = platform::Context::Background();
    auto api = a.env.api();
    auto stack = platform::kube::Unstructured::FromJSON(
        std::string(
            R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"stack-config"},)") +
        R"("data":{"resource_uid":")" + kClusterUID + R"("}})");
    if (auto made = api->Create(ctx, {"", "v1", "configmaps"}, *ns, *stack); !made.ok()) {
      return Fail("stack configuration", made.status());
    }
    a.env.Start();

    // Warm up: the CRD is known and the kind is watched.
    a.env.server().PutIntent(MakeIntent("warm", "Widget", WidgetJSON(*ns, "warm")));
    auto limit = Clock::now() + std::chrono::seconds(60);
    while ((Applied(a, "warm") < 1 || a.registrar->Watched().empty()) && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // Throughput baseline: sequential raw creates.
    int failures = 0;
    auto raw_start = Clock::now();
    for (int i = 0; i < count; ++i) {
      auto obj =
          platform::kube::Unstructured::FromJSON(WidgetJSON(*ns, "raw-" + std::to_string(i)));
      if (!api->Create(ctx, kWidgets, *ns, *obj).ok()) failures++;
    }
    double raw_s = Seconds(Clock::now() - raw_start);

    auto put_start = Clock::now();
    for (int i = 0; i < count; ++i) {
      std::string name = "in-" + std::to_string(i);
      a.env.server().PutIntent(MakeIntent(name, "Widget", WidgetJSON(*ns, name)));
    }
    limit = Clock::now() + std::chrono::seconds(600);
    int done = 0;
    while ((done = Applied(a, "in-")) < count && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    double put_s = Seconds(Clock::now() - put_start);

    // Latency: one at a time, until the watch sees the object.
    // Bounded, so that a lost object ends the run instead of hanging it.
    auto [watch_ctx, cancel_watch] = platform::WithTimeout(ctx, std::chrono::minutes(5));
    auto watch = api->Watch(watch_ctx, kWidgets, *ns, {});
    if (!watch.ok()) return Fail("watch", watch.status());
    std::set<std::string> seen;
    std::vector<double> raw_rt, intent_rt;
    for (int i = 0; i < kLatencySamples; ++i) {
      auto obj = platform::kube::Unstructured::FromJSON(WidgetJSON(*ns, "rt-" + std::to_string(i)));
      auto t0 = Clock::now();
      if (!api->Create(ctx, kWidgets, *ns, *obj).ok()) failures++;
      raw_rt.push_back(Seconds(Clock::now() - t0) * 1000);

      std::string name = "lat-" + std::to_string(i);
      t0 = Clock::now();
      a.env.server().PutIntent(MakeIntent(name, "Widget", WidgetJSON(*ns, name)));
      if (!SeenByWatch(**watch, seen, name)) {
        failures++;
        break;
      }
      intent_rt.push_back(Seconds(Clock::now() - t0) * 1000);
    }
    (*watch)->Stop();
    cancel_watch();

    // Memory: the agent's cache of Widgets takes in the applied objects.
    size_t heap_before = test::bench::HeapInUseBytes();
    long rss_before = test::bench::RSSBytes();
    if (auto s =
            test::bench::CreateObjects(ctx, *api, kWidgets, *applied_ns, applied, AppliedWidget, 8);
        !s.ok()) {
      return Fail("creating the applied Widgets", s);
    }
    limit = Clock::now() + std::chrono::seconds(120);
    size_t in_cache = 0;
    while ((in_cache = CachedWidgets(a, *applied_ns)) < static_cast<size_t>(applied) &&
           Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    size_t heap_after = test::bench::HeapInUseBytes();
    long rss_after = test::bench::RSSBytes();
    if (in_cache < static_cast<size_t>(applied)) {
      std::fprintf(stderr, "cached %zu applied Widgets, want %d\n", in_cache, applied);
      rc = 1;
    }
    size_t json_bytes = 0;
    platform::kube::ListOptions pages;
    pages.limit = 500;
    auto listed = api->ListPages(ctx, kWidgets, *applied_ns, pages, [&](auto& page) {
      for (const auto& item : page.items) json_bytes += item.ToJSON().size();
      return platform::Status();
    });
    if (!listed.ok()) return Fail("listing the applied Widgets", listed.status());

    double raw_rate = count / raw_s;
    double put_rate = done / put_s;
    std::printf("raw creates, sequential:  %8.1f objects/s (%d in %.2f s, %d failed)\n", raw_rate,
                count, raw_s, failures);
    std::printf("intents, one worker:      %8.1f intents/s (%d of %d APPLIED in %.2f s)\n",
                put_rate, done, count, put_s);
    std::printf("ratio intents/raw:        %8.2f\n", put_rate / raw_rate);
    double raw_p50 = Percentile(raw_rt, 0.5), raw_p99 = Percentile(raw_rt, 0.99);
    double in_p50 = Percentile(intent_rt, 0.5), in_p99 = Percentile(intent_rt, 0.99);
    std::printf("raw create round trip:    p50 %7.2f ms  p99 %7.2f ms\n", raw_p50, raw_p99);
    std::printf("intent put -> watch:      p50 %7.2f ms  p99 %7.2f ms (%zu samples)\n", in_p50,
                in_p99, intent_rt.size());
    std::printf("ratio to raw p50:         p50 %7.2f     p99 %7.2f\n", in_p50 / raw_p50,
                in_p99 / raw_p50);
    double heap = static_cast<double>(heap_after) - static_cast<double>(heap_before);
    double rss = static_cast<double>(rss_after - rss_before);
    double per = json_bytes / std::max(1.0, static_cast<double>(in_cache));
    std::printf("applied objects cached:   %zu; JSON as listed %.2f MB, %.0f B an object\n",
                in_cache, json_bytes / 1e6, per);
    std::printf("memory in use growth:     %7.2f MB, ratio to the JSON bytes %.2f\n", heap / 1e6,
                heap / json_bytes);
    std::printf("RSS with %d applied objects: growth %.2f MB, ratio to the JSON bytes %.2f\n",
                applied, rss / 1e6, rss / json_bytes);
    if (done < count || failures > 0) rc = 1;
    a.env.Stop();
  }
  (*cluster)->Stop(false);
  return rc;
}
