// Memory of the informer cache: caches every Pod of a namespace from a real
// API server and reports the process's RSS growth against the bytes of JSON
// the listing carried.
//
// AGENT_BENCH_KUBECONFIG names the cluster; AGENT_BENCH_NAMESPACE the
// namespace whose Pods are cached (created beforehand).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/manager/informer.h"

namespace {

long RSSBytes() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

void BM_CachePods(benchmark::State& state) {
  const char* kc = std::getenv("AGENT_BENCH_KUBECONFIG");
  const char* ns = std::getenv("AGENT_BENCH_NAMESPACE");
  if (!kc || !ns) {
    state.SkipWithError("set AGENT_BENCH_KUBECONFIG and AGENT_BENCH_NAMESPACE");
    return;
  }
  auto cfg = platform::kube::LoadKubeconfigFile(kc);
  if (!cfg.ok()) {
    state.SkipWithError(cfg.status().message().c_str());
    return;
  }
  cfg->qps = -1;
  auto api = platform::kube::NewClient(*cfg);
  if (!api.ok()) {
    state.SkipWithError(api.status().message().c_str());
    return;
  }
  const platform::kube::GroupVersionResource pods{"", "v1", "pods"};
  for (auto _ : state) {
    // What the listing carries, measured by a listing of its own.
    size_t json_bytes = 0, count = 0;
    {
      platform::kube::ListOptions o;
      o.limit = 500;
      auto rv = (*api)->ListPages(platform::Context::Background(), pods, ns, o,
                                  [&](platform::kube::UnstructuredList& page) {
                                    for (const auto& i : page.items) {
                                      json_bytes += i.ToJSON().size();
                                      ++count;
                                    }
                                    return platform::Status();
                                  });
      if (!rv.ok()) {
        state.SkipWithError(rv.status().message().c_str());
        return;
      }
    }
    malloc_trim(0);
    long before = RSSBytes();
    platform::manager::Informer inf(*api, {{"", "v1", "Pod"}, pods, true},
                                    platform::log_::KVLogger());
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    std::thread run([&inf, ctx = ctx] { inf.Run(ctx); });
    inf.WaitForSync(ctx);
    malloc_trim(0);
    long after = RSSBytes();
    state.counters["pods"] = static_cast<double>(inf.List().size());
    state.counters["json_MB"] = json_bytes / 1e6;
    state.counters["rss_growth_MB"] = (after - before) / 1e6;
    state.counters["ratio"] = static_cast<double>(after - before) / static_cast<double>(json_bytes);
    cancel();
    run.join();
    (void)count;
  }
}
BENCHMARK(BM_CachePods)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
