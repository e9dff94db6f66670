// Intents against plain API writes, in one run on one test cluster:
// - throughput: `count` Widget intents put at once, to the last object and
//   the last APPLIED at the control plane, against `count` sequential raw
//   creates (the reconciler has one worker);
// - latency: 200 intents put one at a time, each until a watch of the kind
//   sees its object, against one raw create round trip, as p50 and p99.
//
//   build/release/agent/pkg/intent-agent/controllers/intents_benchmark [count]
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
#include "test/cluster/cluster.h"

namespace {

using agent::pkg::intent_agent::controllers::testing::IntentAgent;
using agent::pkg::intent_agent::controllers::testing::MakeIntent;
using Clock = std::chrono::steady_clock;
namespace intentpb = ::qalm::agent::v1alpha1::intent;

const platform::kube::GroupVersionResource kWidgets{"intents.qalm.example", "v1alpha1", "widgets"};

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
  constexpr int kLatencySamples = 200;
  auto cluster = test::cluster::TestCluster::Get();
  if (!cluster.ok()) return Fail("test cluster", cluster.status());
  if (auto s = (*cluster)->InstallCRDs({AGENT_SOURCE_DIR "/test/manifests/widgets.yaml"});
      !s.ok()) {
    return Fail("CRDs", s);
  }
  auto ns = (*cluster)->CreateNamespace("bench-");
  if (!ns.ok()) return Fail("namespace", ns.status());

  int rc = 0;
  {
    IntentAgent a;
    if (auto s = a.Init((*cluster)->admin_kubeconfig_path(), "bench-uid", *ns, nullptr, -1);
        !s.ok()) {
      return Fail("init", s);
    }
    a.env.Start();
    auto ctx = platform::Context::Background();
    auto api = a.env.api();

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
    if (done < count || failures > 0) rc = 1;
    a.env.Stop();
  }
  (*cluster)->Stop(false);
  return rc;
}
