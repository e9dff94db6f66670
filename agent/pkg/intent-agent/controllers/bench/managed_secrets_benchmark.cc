// Managed Secrets: 500 ManagedSecret intents through the control plane, the
// intent cache and the reconciler to the last APPLIED status, against as
// many Secrets created straight through the API client by one thread (the
// reconciler has one worker), in the same run on the same test cluster:
// once while 10,000 other Secrets are cached, once without them. Before
// that, the memory of the manager's Secret cache holding those 10,000
// Secrets of about 1 KB against the JSON bytes of those Secrets as listed.
//
//   build/release/agent/pkg/intent-agent/controllers/managed_secrets_benchmark [intents] [cached]
//
// Starts its own test cluster (AGENT_TEST_CLUSTER_BIN, as the cluster tests)
// and control plane, and stops both at the end. Both sides share one API
// client without a client-side rate limit.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "agent/pkg/intent-agent/controllers/managedsecret_controller.h"
#include "agent/pkg/intent-agent/controllers/testing/env.h"
#include "platform/kube/base64.h"
#include "test/bench/memory.h"
#include "test/bench/objects.h"
#include "test/bench/report.h"
#include "test/cluster/cluster.h"

namespace {

using test::bench::Fail;
namespace kube = platform::kube;
using agent::pkg::intent_agent::controllers::Dependencies;
using agent::pkg::intent_agent::controllers::ManagedSecretReconciler;
using agent::pkg::intent_agent::controllers::testing::IntentEnv;
using agent::pkg::intent_agent::controllers::testing::MakeIntent;
using platform::Context;
using Clock = std::chrono::steady_clock;
namespace intentpb = ::qalm::agent::v1alpha1::intent;

const kube::GroupVersionResource kSecrets{"", "v1", "secrets"};
const kube::GroupVersionKind kSecretGVK{"", "v1", "Secret"};

// Secret data of about 600 bytes in four keys, different for each `i`.
kube::Json SecretData(int i) {
  kube::Json data = kube::Json::object();
  for (int k = 0; k < 4; ++k) {
    std::string value(110, static_cast<char>('a' + (i + k) % 26));
    // Appended piece by piece: GCC 12 at -O3 takes `"literal" + string` here
    // for an overlapping copy (-Wrestrict).
    value += '-';
    value += std::to_string(i);
    std::string key = "key-";
    key += std::to_string(k);
    data[key] = kube::Base64Encode(value);
  }
  return data;
}

// A Secret of about 1 KB as listed, with labels and an annotation.
kube::Unstructured CachedSecret(int i) {
  return kube::Unstructured(
      kube::Json{{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"metadata",
                  {{"name", "cached-" + std::to_string(i)},
                   {"labels", {{"app", "web"}, {"tier", "backend"}}},
                   {"annotations", {{"team.example/owner", "platform-" + std::to_string(i % 9)}}}}},
                 {"type", "Opaque"},
                 {"data", SecretData(i)}});
}

std::string ManagedSecretJSON(const std::string& ns, const std::string& name, int i) {
  kube::Json ms = {
      {"apiVersion", "intents.qalm.example/v1alpha1"},
      {"kind", "ManagedSecret"},
      {"metadata", {{"name", name}, {"namespace", ns}}},
      {"spec", {{"secret", {{"metadata", {{"name", name}}}, {"data", SecretData(i)}}}}}};
  return ms.dump();
}

int Applied(IntentEnv& env, const std::string& prefix) {
  return agent::pkg::intent_agent::controllers::testing::CountApplied(env.server(), prefix);
}

// Secrets in the manager's cache (copies, freed on return).
size_t CachedSecrets(IntentEnv& env) {
  auto got = env.manager().GetCache()->List(Context::Background(), kSecretGVK, {});
  return got.ok() ? got->size() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 500;
  const int cached = argc > 2 ? std::atoi(argv[2]) : 10000;
  auto cluster = test::cluster::TestCluster::Get();
  if (!cluster.ok()) return Fail("test cluster", cluster.status());
  auto ns = (*cluster)->CreateNamespace("bench-ms-");
  auto cache_ns = (*cluster)->CreateNamespace("bench-cached-");
  if (!ns.ok()) return Fail("namespace", ns.status());
  if (!cache_ns.ok()) return Fail("namespace", cache_ns.status());

  int rc = 0;
  {
    IntentEnv env;
    // Without the client-side rate limit, which would otherwise hold both
    // sides to the same 5 calls per second.
    if (auto s = env.Init((*cluster)->admin_kubeconfig_path(), -1); !s.ok()) {
      return Fail("init", s);
    }
    Context ctx = Context::Background();

    // The Secrets to cache exist before the manager starts. They carry no
    // intent ID, so the reconciler leaves them alone.
    if (auto s =
            test::bench::CreateObjects(ctx, *env.api(), kSecrets, *cache_ns, cached, CachedSecret);
        !s.ok()) {
      return Fail("creating Secrets", s);
    }
    size_t json_bytes = 0;
    size_t listed = 0;
    kube::ListOptions o;
    o.limit = 500;
    auto pages = env.api()->ListPages(ctx, kSecrets, *cache_ns, o, [&](kube::UnstructuredList& p) {
      for (const auto& item : p.items) json_bytes += item.ToJSON().size();
      listed += p.items.size();
      return platform::Status();
    });
    if (!pages.ok()) return Fail("listing Secrets", pages.status());

    auto r = std::make_shared<ManagedSecretReconciler>(Dependencies{
        .client = env.manager().GetClient(),
        .intents = env.intents(),
        .log = env.manager().GetLogger(),
        .intent_status_writer = env.intent_client(),
        .cluster_uid = "bench-cluster",
    });
    if (auto s = r->SetupWithManager(env.manager()); !s.ok()) return Fail("setup", s);

    size_t heap_before = test::bench::HeapInUseBytes();
    long rss_before = test::bench::RSSBytes();
    env.Start();
    auto limit = Clock::now() + std::chrono::seconds(120);
    size_t in_cache = 0;
    while ((in_cache = CachedSecrets(env)) < listed && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    size_t heap_after = test::bench::HeapInUseBytes();
    long rss_after = test::bench::RSSBytes();
    if (in_cache < listed) {
      std::fprintf(stderr, "cached %zu Secrets, want at least %zu\n", in_cache, listed);
      rc = 1;
    }

    // Warm up: the intent informer runs and the Secret mapping is known.
    env.server().PutIntent(
        MakeIntent(*ns + "/warm", "ManagedSecret", ManagedSecretJSON(*ns, "warm", 0)));
    limit = Clock::now() + std::chrono::seconds(60);
    while (Applied(env, *ns + "/warm") < 1 && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // Baseline: one thread creating the same Secrets straight through the
    // API client.
    int failures = 0;
    auto raw_start = Clock::now();
    for (int i = 0; i < count; ++i) {
      std::string name = "raw-" + std::to_string(i);
      kube::Unstructured s(kube::Json{{"apiVersion", "v1"},
                                      {"kind", "Secret"},
                                      {"metadata", {{"name", name}}},
                                      {"data", SecretData(i)}});
      if (!env.api()->Create(ctx, kSecrets, *ns, s).ok()) ++failures;
    }
    double raw_s = std::chrono::duration<double>(Clock::now() - raw_start).count();

    // Ours: every intent put at once, timed to the last APPLIED; once with
    // the cached Secrets there, once without them.
    int done_all = 0;
    double raw_rate = count / raw_s;
    std::printf("raw Secret creates, 1 thread:  %8.1f Secrets/s (%d in %.2f s, %d failed)\n",
                raw_rate, count, raw_s, failures);
    for (int round = 0; round < 2; ++round) {
      if (round == 1) {
        kube::DeleteOptions now;
        now.grace_period_seconds = 0;
        if (auto s = env.api()->DeleteCollection(ctx, kSecrets, *cache_ns, now, {}); !s.ok()) {
          return Fail("deleting the cached Secrets", s);
        }
        limit = Clock::now() + std::chrono::seconds(120);
        while (CachedSecrets(env) >= listed && Clock::now() < limit) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
      const std::string tag = round == 0 ? "ms-" : "ms2-";
      const std::string prefix = *ns + "/" + tag;
      auto ms_start = Clock::now();
      for (int i = 0; i < count; ++i) {
        std::string name = tag + std::to_string(i);
        env.server().PutIntent(
            MakeIntent(*ns + "/" + name, "ManagedSecret", ManagedSecretJSON(*ns, name, i)));
      }
      limit = Clock::now() + std::chrono::seconds(600);
      int done = 0;
      while ((done = Applied(env, prefix)) < count && Clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      double ms_s = std::chrono::duration<double>(Clock::now() - ms_start).count();
      double ms_rate = done / ms_s;
      std::printf(
          "ManagedSecret intents, 1 worker, %s: %8.1f Secrets/s (%d of %d APPLIED in %.2f s), "
          "ratio to raw %.2f\n",
          round == 0 ? "with the cached Secrets" : "without them", ms_rate, done, count, ms_s,
          ms_rate / raw_rate);
      done_all += done;
    }
    double heap = static_cast<double>(heap_after) - static_cast<double>(heap_before);
    double rss = static_cast<double>(rss_after - rss_before);
    std::printf("Secrets cached: %zu; JSON as listed: %.2f MB, %.0f B a Secret\n", in_cache,
                json_bytes / 1e6, listed ? static_cast<double>(json_bytes) / listed : 0.0);
    std::printf(
        "manager with its Secret cache: memory in use %.2f MB, ratio to the JSON bytes %.2f\n",
        heap / 1e6, heap / json_bytes);
    std::printf("manager with its Secret cache: RSS growth %.2f MB, ratio to the JSON bytes %.2f\n",
                rss / 1e6, rss / json_bytes);
    if (done_all < 2 * count || failures > 0) rc = 1;
    env.Stop();
  }
  (*cluster)->Stop(false);
  return rc;
}
