// Memory of the informer cache: 20,000 Pods of about 1.9 KB created in a
// namespace of a test cluster of its own, cached by an informer of that
// namespace alone, against the bytes of JSON the Pods are made of. A second
// namespace holds Pods too, so that a cache that strays out of its namespace
// shows in the count. In the same run, the same Pods kept as compact JSON
// text give the floor a cache of the text alone could reach.
//
//   build/release/test/manager/manager_cache_memory_benchmark [pods]
//
// Starts its own test cluster (AGENT_TEST_CLUSTER_BIN, as the cluster tests)
// and stops it at the end.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/manager/informer.h"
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

// A Pod of a typical workload: labels and one container with environment
// and resource requests; about 1.9 KB of JSON as listed, once the server has
// added its defaults and field ownership.
kube::Unstructured MakePod(int i) {
  std::string name = "web-7d9f8c6b5-" + std::to_string(100000 + i);
  kube::Json env = kube::Json::array();
  for (const char* k : {"LOG_LEVEL", "REGION"}) {
    env.push_back({{"name", k}, {"value", "value-of-" + std::string(k)}});
  }
  kube::Json container = {{"name", "web"},
                          {"image", "registry.example/team/web:1.24." + std::to_string(i % 7)},
                          {"env", env},
                          {"resources", {{"requests", {{"cpu", "100m"}, {"memory", "128Mi"}}}}}};
  return kube::Unstructured(kube::Json{
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata",
       {{"name", name},
        {"labels", {{"app", "web"}, {"pod-template-hash", "7d9f8c6b5"}, {"tier", "frontend"}}}}},
      {"spec", {{"containers", {container}}}}});
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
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
    if (auto s = test::bench::CreateObjects(ctx, **api, kPods, *ns, count, MakePod); !s.ok()) {
      return Fail("creating Pods", s);
    }
    if (auto s = test::bench::CreateObjects(ctx, **api, kPods, *other, kOtherPods, MakePod);
        !s.ok()) {
      return Fail("creating Pods", s);
    }

    // What the cache is made of, as compact JSON text, read by a listing of
    // its own: the bytes as listed, and what the cache keeps of them held as
    // text (the text-only baseline).
    size_t json_bytes = 0, kept_bytes = 0;
    std::vector<std::string> texts;
    texts.reserve(count);
    size_t heap_texts_before = test::bench::HeapInUseBytes();
    kube::ListOptions o;
    o.limit = 500;
    auto listed = (*api)->ListPages(ctx, kPods, *ns, o, [&](kube::UnstructuredList& page) {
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
    std::vector<std::string>().swap(texts);

    size_t heap_before = test::bench::HeapInUseBytes();
    long rss_before = test::bench::RSSBytes();
    auto narrowed = std::make_shared<NamespacedClient>(*api, *ns);
    platform::manager::Informer inf(
        narrowed, kube::RESTMapping{kPods, {"", "v1", "Pod"}, kube::kRESTScopeNamespace},
        platform::log_::KVLogger());
    auto [run_ctx, cancel] = platform::WithCancel(Context::Background());
    std::thread run([&inf, c = run_ctx] { inf.Run(c); });
    bool synced = inf.WaitForSync(run_ctx);
    size_t heap_after = test::bench::HeapInUseBytes();
    long rss_after = test::bench::RSSBytes();
    size_t cached = inf.List().size();
    cancel();
    run.join();
    if (!synced || cached != static_cast<size_t>(count)) {
      std::fprintf(stderr, "cached %zu Pods, want %d\n", cached, count);
      rc = 1;
    } else {
      double heap = static_cast<double>(heap_after - heap_before);
      std::printf(
          "Pods cached: %zu (of %d, %d more in another namespace); JSON: %.2f MB, %.0f B a Pod\n",
          cached, count, kOtherPods, json_bytes / 1e6, static_cast<double>(json_bytes) / cached);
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
    }
  }
  (*cluster)->Stop(false);
  return rc;
}
