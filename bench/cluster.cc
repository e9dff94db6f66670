// Holds one test cluster with the benchmark comparison's data, for
// bench/compare.sh: starts the cluster, creates the Pods (and a tenth as many
// in another namespace, so that a cache straying out of its namespace shows)
// and the ConfigMaps the benchmarks use, prints one line
// "kubeconfig=FILE pods=NS configmaps=NS", and keeps the cluster up until
// standard input ends.
//
//   build/release/bench/bench_cluster PODS CONFIGMAPS

#include "test/cluster/cluster.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "test/bench/objects.h"

namespace {

namespace kube = platform::kube;

int Fail(const std::string& what, const platform::Status& s) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), s.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::atoi(argv[1]) <= 0 || std::atoi(argv[2]) <= 0) {
    std::fprintf(stderr, "usage: %s PODS CONFIGMAPS\n", argv[0]);
    return 2;
  }
  const int pods = std::atoi(argv[1]), configmaps = std::atoi(argv[2]);
  auto cluster = test::cluster::TestCluster::Get();
  if (!cluster.ok()) return Fail("test cluster", cluster.status());
  int rc = 0;
  {
    auto pods_ns = (*cluster)->CreateNamespace("bench-cache-");
    auto other_ns = (*cluster)->CreateNamespace("bench-other-");
    auto cms_ns = (*cluster)->CreateNamespace("bench-list-");
    auto cfg = kube::LoadKubeconfigFile((*cluster)->admin_kubeconfig_path());
    platform::Status s;
    if (!pods_ns.ok() || !other_ns.ok() || !cms_ns.ok()) {
      s = platform::Status::Error("could not create the namespaces");
    } else if (!cfg.ok()) {
      s = cfg.status();
    }
    if (s.ok()) {
      cfg->qps = -1;  // no client-side rate limit
      auto api = kube::NewClient(*cfg);
      platform::Context ctx = platform::Context::Background();
      const kube::GroupVersionResource pods_gvr{"", "v1", "pods"};
      if (!api.ok()) s = api.status();
      if (s.ok()) {
        s = test::bench::CreateObjects(ctx, **api, pods_gvr, *pods_ns, pods, test::bench::BenchPod);
      }
      if (s.ok()) {
        s = test::bench::CreateObjects(ctx, **api, pods_gvr, *other_ns, pods / 10,
                                       test::bench::BenchPod);
      }
      if (s.ok()) {
        s = test::bench::CreateObjects(ctx, **api, {"", "v1", "configmaps"}, *cms_ns, configmaps,
                                       test::bench::BenchConfigMap);
      }
    }
    if (!s.ok()) {
      rc = Fail("loading the data", s);
    } else {
      std::cout << "kubeconfig=" << (*cluster)->admin_kubeconfig_path() << " pods=" << *pods_ns
                << " configmaps=" << *cms_ns << std::endl;
      std::string line;
      while (std::getline(std::cin, line)) {
      }
    }
  }
  (*cluster)->Stop(false);
  return rc;
}
