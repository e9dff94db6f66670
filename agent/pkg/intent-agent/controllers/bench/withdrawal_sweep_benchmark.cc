// The cleaner's sweep of withdrawn intents: `count` Widgets of about 1 KiB
// as this cluster applies them (IntentID and cluster-uid annotations, a
// spec), none of whose intents exist, in one namespace; one DeleteWithdrawn
// lists them page by page, looks each intent up in the intent cache and
// deletes every one. Reports the sweep's wall time (and per object), and
// the growth of the process's peak resident set over the sweep against the
// JSON bytes of the objects as listed. The cleaner's log records are
// discarded.
//
//   build/release/agent/pkg/intent-agent/controllers/withdrawal_sweep_benchmark [count]
//
// Starts its own test cluster (AGENT_TEST_CLUSTER_BIN, as the cluster tests)
// and control plane, and stops both at the end. The API client has no
// client-side rate limit.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "agent/pkg/intent-agent/controllers/intent_cleaner.h"
#include "agent/pkg/intent-agent/controllers/testing/intent_agent.h"
#include "platform/kube/gojson.h"
#include "test/bench/memory.h"
#include "test/bench/objects.h"
#include "test/bench/report.h"
#include "test/cluster/cluster.h"

namespace {

using agent::pkg::intent_agent::controllers::Dependencies;
using agent::pkg::intent_agent::controllers::IntentCleaner;
using agent::pkg::intent_agent::controllers::testing::IntentAgent;
using platform::Context;
using test::bench::Fail;
using Clock = std::chrono::steady_clock;
namespace kube = platform::kube;

const kube::GroupVersionResource kWidgets{"intents.qalm.example", "v1alpha1", "widgets"};
const kube::GroupVersionKind kWidgetGVK{"intents.qalm.example", "v1alpha1", "Widget"};
constexpr char kClusterUID[] = "bench-uid";

// Widget i: applied for the withdrawn intent "gone-i", with about 700
// bytes of spec.
kube::Unstructured WithdrawnWidget(int i) {
  const std::string n = std::to_string(i);
  std::string notes(640, static_cast<char>('a' + i % 26));
  return kube::Unstructured(kube::Json{
      {"apiVersion", "intents.qalm.example/v1alpha1"},
      {"kind", "Widget"},
      {"metadata",
       {{"name", "gone-" + n},
        {"labels", {{"app", "web"}}},
        {"annotations", {{"IntentID", "gone-" + n}, {"cluster-uid", kClusterUID}}}}},
      {"spec",
       {{"size", i},
        {"owner", "team-" + std::to_string(i % 9)},
        {"notes", std::move(notes)},
        {"settings", {{"mode", "fast"}, {"region", "zone-" + std::to_string(i % 4)}}}}}});
}

// Pages of 500, as the sweep reads them.
kube::ListOptions Paged() {
  kube::ListOptions o;
  o.limit = 500;
  return o;
}

double MiB(long bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
  auto cluster = test::cluster::TestCluster::Get();
  if (!cluster.ok()) return Fail("test cluster", cluster.status());
  if (auto s = (*cluster)->InstallCRDs({AGENT_SOURCE_DIR "/test/manifests/widgets.yaml"});
      !s.ok()) {
    return Fail("CRDs", s);
  }
  auto ns = (*cluster)->CreateNamespace("bench-sweep-");
  if (!ns.ok()) return Fail("namespace", ns.status());

  IntentAgent a;
  if (auto s =
          a.Init((*cluster)->admin_kubeconfig_path(), {.uid = kClusterUID, .ns = *ns, .qps = -1});
      !s.ok()) {
    return Fail("init", s);
  }
  auto ctx = Context::Background();
  auto api = a.env.api();
  if (auto s = test::bench::CreateObjects(ctx, *api, kWidgets, *ns, count, WithdrawnWidget);
      !s.ok()) {
    return Fail("create", s);
  }
  // The JSON bytes of what the sweep lists.
  size_t listed_bytes = 0;
  int listed = 0;
  if (auto r = api->ListPages(ctx, kWidgets, *ns, Paged(),
                              [&](kube::UnstructuredList& page) {
                                for (const auto& o : page.items) {
                                  listed_bytes += kube::GoJSON(o.content()).size();
                                  ++listed;
                                }
                                return platform::Status();
                              });
      !r.ok()) {
    return Fail("list", r.status());
  }
  a.env.Start();

  auto cleaner = std::make_shared<IntentCleaner>(Dependencies{
      .client = a.env.manager().GetClient(),
      .intents = a.env.intents(),
      // Discarded: the test capture would keep every record of the sweep.
      .log = platform::log_::KVLogger(),
      .keeper = a.keeper,
      .cluster_uid = kClusterUID,
  });
  // The caches' first sync (the intents') before the clock starts; a cache
  // not yet started answers false at once.
  bool synced = false;
  for (int i = 0; i < 600 && !synced; ++i) {
    auto [bounded, cancel] = platform::WithTimeout(ctx, std::chrono::milliseconds(100));
    synced = a.env.manager().GetCache()->WaitForCacheSync(bounded);
    cancel();
  }
  if (!synced) return Fail("caches", platform::Status::Error("never synced"));
  // And the kind keeper knows the Widgets' CRD, as in a running agent.
  for (int i = 0; i < 600 && a.keeper->CrdName(kWidgetGVK).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const long rss_before = test::bench::RSSBytes();
  test::bench::ResetPeakRSS();
  const auto start = Clock::now();
  platform::Status swept = cleaner->DeleteWithdrawn(ctx);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long peak = test::bench::PeakRSSBytes();
  if (!swept.ok()) return Fail("sweep", swept);

  int left = 0;
  if (auto r = api->ListPages(ctx, kWidgets, *ns, Paged(),
                              [&](kube::UnstructuredList& page) {
                                left += static_cast<int>(page.items.size());
                                return platform::Status();
                              });
      !r.ok()) {
    return Fail("list", r.status());
  }
  std::printf("withdrawal sweep: %d objects of one kind (%.1f MiB of JSON as listed), %d left\n",
              listed, MiB(static_cast<long>(listed_bytes)), left);
  std::printf("  time            %.1f s (%.2f ms an object)\n", seconds,
              listed > 0 ? seconds * 1000 / listed : 0.0);
  std::printf("  peak RSS growth %.1f MiB (RSS before %.1f MiB, peak %.1f MiB)\n",
              MiB(peak - rss_before), MiB(rss_before), MiB(peak));
  a.env.Stop();
  return left == 0 ? 0 : 1;
}
