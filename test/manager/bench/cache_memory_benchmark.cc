// Memory of the informer cache: 20,000 Pods of about 1.9 KB created in a
// namespace of a test cluster of its own, cached by an informer of that
// namespace alone, against the bytes of JSON the Pods are made of. A second
// namespace holds Pods too, so that a cache that strays out of its namespace
// shows in the count. In the same run, the same Pods kept as compact JSON
// text give the floor a cache of the text alone could reach. Also reports
// what a read costs: a decoded copy of every cached Pod, against parsing the
// same Pods' JSON text and against copying a parsed tree.
//
//   build/release/test/manager/manager_cache_memory_benchmark [pods]
//   ... [pods] --kubeconfig FILE --namespace NS   (data already there)
//
// Starts its own test cluster (AGENT_TEST_CLUSTER_BIN, as the cluster tests)
// and stops it at the end. With --kubeconfig it uses that cluster and the
// Pods already in NS instead (bench/compare.sh). The last line is
// "RESULT key=value ..." for the comparison driver.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/manager/informer.h"
#include "test/bench/args.h"
#include "test/bench/memory.h"
#include "test/bench/objects.h"
#include "test/bench/report.h"
#include "test/cluster/cluster.h"

namespace {

using test::bench::Fail;
namespace kube = platform::kube;
using platform::Context;

const kube::GroupVersionResource kPods{"", "v1", "pods"};
constexpr int kOtherPods = 2000;

// The client of `inner` with lists and watches of all namespaces narrowed to
// `ns`: the informer then mirrors that namespace alone.
class NamespacedClient : public kube::Client {
 public:
  NamespacedClient(std::shared_ptr<kube::Client> inner, std::string ns)
      : inner_(std::move(inner)), ns_(std::move(ns)) {}

  platform::Result<kube::Unstructured> Get(const Context& ctx,
                                           const kube::GroupVersionResource& gvr,
                                           const std::string& ns, const std::string& name,
                                           const kube::GetOptions& opts,
                                           const std::string& subresource) override {
    return inner_->Get(ctx, gvr, ns, name, opts, subresource);
  }
  platform::Result<kube::UnstructuredList> List(const Context& ctx,
                                                const kube::GroupVersionResource& gvr,
                                                const std::string& ns,
                                                const kube::ListOptions& opts) override {
    return inner_->List(ctx, gvr, Narrow(ns), opts);
  }
  platform::Result<std::string> ListPages(const Context& ctx, const kube::GroupVersionResource& gvr,
                                          const std::string& ns, const kube::ListOptions& opts,
                                          const kube::PageFunc& page) override {
    return inner_->ListPages(ctx, gvr, Narrow(ns), opts, page);
  }
  platform::Result<std::string> ListItems(const Context& ctx, const kube::GroupVersionResource& gvr,
                                          const std::string& ns, const kube::ListOptions& opts,
                                          const kube::ItemFunc& item) override {
    return inner_->ListItems(ctx, gvr, Narrow(ns), opts, item);
  }
  platform::Result<std::unique_ptr<kube::WatchStream>> Watch(
      const Context& ctx, const kube::GroupVersionResource& gvr, const std::string& ns,
      const kube::ListOptions& opts) override {
    return inner_->Watch(ctx, gvr, Narrow(ns), opts);
  }
  platform::Result<kube::Unstructured> Create(const Context& ctx,
                                              const kube::GroupVersionResource& gvr,
                                              const std::string& ns, const kube::Unstructured& obj,
                                              const kube::CreateOptions& opts) override {
    return inner_->Create(ctx, gvr, ns, obj, opts);
  }
  platform::Result<kube::Unstructured> Update(const Context& ctx,
                                              const kube::GroupVersionResource& gvr,
                                              const std::string& ns, const kube::Unstructured& obj,
                                              const kube::UpdateOptions& opts) override {
    return inner_->Update(ctx, gvr, ns, obj, opts);
  }
  platform::Result<kube::Unstructured> UpdateStatus(const Context& ctx,
                                                    const kube::GroupVersionResource& gvr,
                                                    const std::string& ns,
                                                    const kube::Unstructured& obj,
                                                    const kube::UpdateOptions& opts) override {
    return inner_->UpdateStatus(ctx, gvr, ns, obj, opts);
  }
  platform::Result<kube::Unstructured> Patch(const Context& ctx,
                                             const kube::GroupVersionResource& gvr,
                                             const std::string& ns, const std::string& name,
                                             kube::PatchType type, std::string_view data,
                                             const kube::PatchOptions& opts,
                                             const std::string& subresource) override {
    return inner_->Patch(ctx, gvr, ns, name, type, data, opts, subresource);
  }
  platform::Status Delete(const Context& ctx, const kube::GroupVersionResource& gvr,
                          const std::string& ns, const std::string& name,
                          const kube::DeleteOptions& opts) override {
    return inner_->Delete(ctx, gvr, ns, name, opts);
  }
  platform::Status DeleteCollection(const Context& ctx, const kube::GroupVersionResource& gvr,
                                    const std::string& ns, const kube::DeleteOptions& opts,
                                    const kube::ListOptions& list_opts) override {
    return inner_->DeleteCollection(ctx, gvr, ns, opts, list_opts);
  }
  platform::Result<kube::Unstructured> CreateSubresource(
      const Context& ctx, const kube::GroupVersionResource& gvr, const std::string& ns,
      const std::string& name, const std::string& subresource, const kube::Unstructured& body,
      const kube::CreateOptions& opts) override {
    return inner_->CreateSubresource(ctx, gvr, ns, name, subresource, body, opts);
  }
  platform::Result<std::string> GetRaw(const Context& ctx, const std::string& path) override {
    return inner_->GetRaw(ctx, path);
  }
  const kube::ClientConfig& config() const override { return inner_->config(); }

 private:
  const std::string& Narrow(const std::string& ns) const { return ns.empty() ? ns_ : ns; }

  std::shared_ptr<kube::Client> inner_;
  std::string ns_;
};

using Clock = std::chrono::steady_clock;

double MicrosEach(Clock::time_point t0, size_t n) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

// Caches the `count` Pods of `ns` and prints the figures.
int Measure(const std::shared_ptr<kube::Client>& api, const std::string& ns, int count) {
  Context ctx = Context::Background();
  // What the cache is made of, as compact JSON text, read by a listing of
  // its own: the bytes as listed, and what the cache keeps of them held as
  // text (the text-only baseline).
  size_t json_bytes = 0, kept_bytes = 0;
  std::vector<std::string> texts;
  texts.reserve(count);
  size_t heap_texts_before = test::bench::HeapInUseBytes();
  kube::ListOptions o;
  o.limit = 500;
  auto listed = api->ListPages(ctx, kPods, ns, o, [&](kube::UnstructuredList& page) {
    for (auto& item : page.items) {
      json_bytes += item.ToJSON().size();
      // The cache drops field ownership; the text baseline does too.
      item.RemoveNested({"metadata", "managedFields"});
      texts.push_back(item.ToJSON());
      texts.back().shrink_to_fit();
      kept_bytes += texts.back().size();
    }
    return platform::Status();
  });
  if (!listed.ok()) return Fail("listing Pods", listed.status());
  size_t heap_texts = test::bench::HeapInUseBytes() - heap_texts_before;
  // Read baselines: parsing each Pod's text, and copying a parsed tree (what
  // a read cost when the cache kept trees), on a sample.
  auto t0 = Clock::now();
  for (const auto& t : texts) benchmark::DoNotOptimize(kube::Json::parse(t));
  double parse_us = MicrosEach(t0, texts.size());
  std::vector<kube::Json> trees;
  for (size_t i = 0; i < texts.size() && i < 2000; ++i)
    trees.push_back(kube::Json::parse(texts[i]));
  t0 = Clock::now();
  for (const auto& j : trees) benchmark::DoNotOptimize(kube::Json(j));
  double copy_us = MicrosEach(t0, trees.size());
  std::vector<kube::Json>().swap(trees);
  std::vector<std::string>().swap(texts);

  size_t heap_before = test::bench::HeapInUseBytes();
  long rss_before = test::bench::RSSBytes();
  auto narrowed = std::make_shared<NamespacedClient>(api, ns);
  platform::manager::Informer inf(
      narrowed, kube::RESTMapping{kPods, {"", "v1", "Pod"}, kube::kRESTScopeNamespace},
      platform::log_::KVLogger());
  auto [run_ctx, cancel] = platform::WithCancel(Context::Background());
  std::thread run([&inf, c = run_ctx] { inf.Run(c); });
  bool synced = inf.WaitForSync(run_ctx);
  size_t heap_after = test::bench::HeapInUseBytes();
  long rss_after = test::bench::RSSBytes();

  // Read cost: every Pod decoded, all at once (a listing) and one key at a
  // time (a get).
  t0 = Clock::now();
  auto all = inf.Copies([](const std::string&) { return true; });
  size_t cached = all.size();
  double list_us = MicrosEach(t0, std::max<size_t>(cached, 1));
  std::vector<std::string> keys;
  keys.reserve(cached);
  for (const auto& obj : all) keys.push_back(platform::manager::ObjectKeyOf(obj));
  all.clear();
  t0 = Clock::now();
  for (const auto& k : keys) benchmark::DoNotOptimize(inf.Copy(k));
  double get_us = MicrosEach(t0, std::max<size_t>(keys.size(), 1));
  cancel();
  run.join();
  if (!synced || cached != static_cast<size_t>(count)) {
    std::fprintf(stderr, "cached %zu Pods, want %d\n", cached, count);
    return 1;
  }
  double heap = static_cast<double>(heap_after - heap_before);
  std::printf("Pods cached: %zu; JSON: %.2f MB, %.0f B a Pod\n", cached, json_bytes / 1e6,
              static_cast<double>(json_bytes) / cached);
  std::printf("cache memory in use: %.2f MB; ratio to the JSON bytes %.2f\n", heap / 1e6,
              heap / json_bytes);
  std::printf("cache RSS growth: %.2f MB; ratio to the JSON bytes %.2f\n",
              (rss_after - rss_before) / 1e6,
              static_cast<double>(rss_after - rss_before) / json_bytes);
  std::printf(
      "baseline, the same Pods without field ownership kept as JSON text (%.2f MB): "
      "%.2f MB in use, ratio to the JSON bytes %.2f; cache / text %.2f\n",
      kept_bytes / 1e6, heap_texts / 1e6, static_cast<double>(heap_texts) / json_bytes,
      heap / heap_texts);
  std::printf(
      "read a copy: %.1f us a Pod listing, %.1f us a Pod by key; baselines: parsing its JSON "
      "text %.1f us, copying a parsed tree %.1f us; read by key / parse %.2f, / tree copy %.2f\n",
      list_us, get_us, parse_us, copy_us, get_us / parse_us, get_us / copy_us);
  std::printf(
      "RESULT pods=%zu json_bytes=%zu heap_bytes=%.0f rss_growth_bytes=%ld get_us=%.2f "
      "list_us=%.2f parse_us=%.2f tree_copy_us=%.2f\n",
      cached, json_bytes, heap, rss_after - rss_before, get_us, list_us, parse_us, copy_us);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = test::bench::ParseArgs(argc, argv, 20000);
  if (!args.ok()) return Fail("arguments", args.status());
  const int count = args->count;
  if (!args->kubeconfig.empty()) {
    auto cfg = kube::LoadKubeconfigFile(args->kubeconfig);
    if (!cfg.ok()) return Fail("kubeconfig", cfg.status());
    cfg->qps = -1;  // no client-side rate limit
    auto api = kube::NewClient(*cfg);
    if (!api.ok()) return Fail("client", api.status());
    return Measure(*api, args->namespace_, count);
  }
  auto cluster = test::cluster::TestCluster::Get();
  if (!cluster.ok()) return Fail("test cluster", cluster.status());
  auto ns = (*cluster)->CreateNamespace("bench-cache-");
  auto other = (*cluster)->CreateNamespace("bench-other-");
  if (!ns.ok()) return Fail("namespace", ns.status());
  if (!other.ok()) return Fail("namespace", other.status());

  int rc = 0;
  {
    auto cfg = kube::LoadKubeconfigFile((*cluster)->admin_kubeconfig_path());
    if (!cfg.ok()) return Fail("kubeconfig", cfg.status());
    cfg->qps = -1;  // no client-side rate limit
    auto api = kube::NewClient(*cfg);
    if (!api.ok()) return Fail("client", api.status());
    Context ctx = Context::Background();
    for (const auto& [where, n] : {std::pair{*ns, count}, std::pair{*other, kOtherPods}}) {
      auto s = test::bench::CreateObjects(ctx, **api, kPods, where, n, test::bench::BenchPod);
      if (!s.ok()) return Fail("creating Pods", s);
    }
    std::printf("%d more Pods in another namespace\n", kOtherPods);
    rc = Measure(*api, *ns, count);
  }
  (*cluster)->Stop(false);
  return rc;
}
