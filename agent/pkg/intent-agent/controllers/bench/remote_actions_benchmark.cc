// Throughput of remote resource actions: 1,000 Create actions through the
// control plane, the intent informer and the reconciler's ten workers, to
// the last APPLIED status at the control plane, against ten threads that
// create the same number of objects straight through the API client, in
// the same run on the same test cluster.
//
//   build/release/agent/pkg/intent-agent/controllers/remote_actions_benchmark [count]
//
// Starts its own test cluster (AGENT_TEST_CLUSTER_BIN, as the cluster tests)
// and control plane, and stops both at the end. Both sides share one API
// client without a client-side rate limit.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/pkg/intent-agent/controllers/remote_resource_controller.h"
#include "agent/pkg/intent-agent/controllers/testing/env.h"
#include "test/bench/report.h"
#include "test/cluster/cluster.h"

namespace {

using agent::pkg::intent_agent::controllers::Dependencies;
using agent::pkg::intent_agent::controllers::RemoteResourceReconciler;
using agent::pkg::intent_agent::controllers::testing::IntentEnv;
using agent::pkg::intent_agent::controllers::testing::MakeIntent;
using test::bench::Fail;
using Clock = std::chrono::steady_clock;
namespace intentpb = ::qalm::agent::v1alpha1::intent;

constexpr int kThreads = 10;

std::string ConfigMapJSON(const std::string& ns, const std::string& name) {
  return R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"namespace":")" + ns +
         R"(","name":")" + name + R"("},"data":{"k":"v"}})";
}

std::string ActionJSON(const std::string& ns, const std::string& name) {
  return R"({"apiVersion":"intents.qalm.example/v1alpha1","kind":"RemoteResourceAction",)"
         R"("metadata":{"name":")" +
         name + R"("},"spec":{"type":"Create","resource":)" + ConfigMapJSON(ns, name) + "}}";
}

int Applied(IntentEnv& env, const std::string& prefix) {
  return agent::pkg::intent_agent::controllers::testing::CountApplied(env.server(), prefix);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  auto cluster = test::cluster::TestCluster::Get();
  if (!cluster.ok()) return Fail("test cluster", cluster.status());
  auto ns = (*cluster)->CreateNamespace("bench-");
  if (!ns.ok()) return Fail("namespace", ns.status());

  int rc = 0;
  {
    IntentEnv env;
    // Without the client-side rate limit, which would otherwise hold both
    // sides to the same 5 calls per second.
    if (auto s = env.Init((*cluster)->admin_kubeconfig_path(), -1); !s.ok()) {
      return Fail("init", s);
    }
    auto r = std::make_shared<RemoteResourceReconciler>(
        Dependencies{
            .client = env.manager().GetClient(),
            .intents = env.intents(),
            .log = env.manager().GetLogger(),
            .intent_status_writer = env.intent_client(),
        },
        env.api());
    if (auto s = r->SetupWithManager(env.manager()); !s.ok()) return Fail("setup", s);
    env.Start();

    // Warm up: the informers are running and the config-map mapping is known.
    env.server().PutIntent(MakeIntent("warm", "RemoteResourceAction", ActionJSON(*ns, "warm")));
    auto limit = Clock::now() + std::chrono::seconds(60);
    while (Applied(env, "warm") < 1 && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // Baseline: ten threads creating straight through the API client.
    std::atomic<int> failures{0};
    auto raw_start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < count; i += kThreads) {
          auto obj = platform::kube::Unstructured::FromJSON(
              ConfigMapJSON(*ns, "raw-" + std::to_string(i)));
          auto made = env.api()->Create(platform::Context::Background(), {"", "v1", "configmaps"},
                                        *ns, *obj);
          if (!made.ok()) failures++;
        }
      });
    }
    for (auto& t : threads) t.join();
    double raw_s = std::chrono::duration<double>(Clock::now() - raw_start).count();

    // Ours: every action put at once, timed to the last APPLIED.
    auto act_start = Clock::now();
    for (int i = 0; i < count; ++i) {
      std::string name = "act-" + std::to_string(i);
      env.server().PutIntent(MakeIntent(name, "RemoteResourceAction", ActionJSON(*ns, name)));
    }
    limit = Clock::now() + std::chrono::seconds(600);
    int done = 0;
    while ((done = Applied(env, "act-")) < count && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    double act_s = std::chrono::duration<double>(Clock::now() - act_start).count();

    double raw_rate = count / raw_s;
    double act_rate = done / act_s;
    std::printf("raw creates, %d threads:      %8.1f objects/s (%d in %.2f s, %d failed)\n",
                kThreads, raw_rate, count, raw_s, failures.load());
    std::printf("Create actions, %d workers:   %8.1f actions/s (%d of %d APPLIED in %.2f s)\n",
                kThreads, act_rate, done, count, act_s);
    std::printf("ratio actions/raw:             %8.2f\n", act_rate / raw_rate);
    if (done < count || failures > 0) rc = 1;
    env.Stop();
  }
  (*cluster)->Stop(false);
  return rc;
}
