// The sync agent against a real API server and the local control plane:
// what reaches the ingest service, what never does, outages, and a closed
// agent.

#include <gtest/gtest.h>
#include <prometheus/registry.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "agent/pkg/sync-agent/agent/agent.h"
#include "agent/pkg/sync-agent/metrics/metrics.h"
#include "agent/pkg/sync-agent/observer/testing/items_only_client.h"
#include "agent/pkg/sync-agent/resourcelimit/map.h"
#include "agent/pkg/sync-agent/resourcelimit/observer.h"
#include "api/pkg/proto/agent/v1alpha1/feature/client.h"
#include "extension-framework/pkg/auth/auth.h"
#include "extension-framework/pkg/pelagon/pelagon.h"
#include "extension-framework/pkg/pelagon/testing/fake_reader.h"
#include "platform/context/scope_exit.h"
#include "platform/context/testing/eventually.h"
#include "platform/kube/config.h"
#include "platform/kube/errors.h"
#include "platform/kube/testing/fake_client.h"
#include "platform/kube/testing/forwarding_client.h"
#include "platform/log/testing/log_capture.h"
#include "platform/manager/manager.h"
#include "platform/manager/scheme.h"
#include "platform/thread/testing/threads.h"
#include "test/cluster/fixture.h"
#include "test/controlplane/certs.h"
#include "test/controlplane/server.h"

namespace agent::pkg::sync_agent::agent {
namespace {

namespace kube = platform::kube;
namespace pelagon = extension_framework::pkg::pelagon;
namespace ingest = observer::ingest;
namespace featurepb = ::qalm::agent::v1alpha1::feature;
using kube::Json;
using namespace std::chrono_literals;

const kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
const kube::GroupVersionResource kSecrets{"", "v1", "secrets"};
const kube::GroupVersionResource kSyncConfigs{"intents.qalm.example", "v1alpha1",
                                              "syncconfigurations"};
const kube::GroupVersionResource kPods{"", "v1", "pods"};
const kube::GroupVersionResource kAgents{"clusters.qalm.example", "v1alpha1", "agents"};
const kube::GroupVersionResource kWidgets{"intents.qalm.example", "v1alpha1", "widgets"};

// Limits set by the test; not ready until the first Set or Ready.
class FakeLimits : public resourcelimit::Map {
 public:
  void Set(const std::string& resource, int64_t limit) {
    std::lock_guard l(mu_);
    data_[{"", "", resource}] = limit;
    ready_ = true;
  }
  // Ready without limits; the first ListKeys then takes `first_delay`.
  void Ready(std::chrono::milliseconds first_delay) {
    std::lock_guard l(mu_);
    ready_ = true;
    first_delay_ = first_delay;
  }
  // When each ListKeys began.
  std::vector<platform::Clock::time_point> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  int64_t Get(const kube::GroupVersionResource& gvr) const override {
    std::lock_guard l(mu_);
    auto it = data_.find(gvr);
    return it == data_.end() ? 0 : it->second;
  }
  platform::Result<std::vector<kube::GroupVersionResource>> ListKeys() const override {
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard l(mu_);
      calls_.push_back(std::chrono::steady_clock::now());
      if (calls_.size() == 1) delay = first_delay_;
    }
    std::this_thread::sleep_for(delay);
    std::lock_guard l(mu_);
    if (!ready_) return platform::Status::Error("limits map is not ready");
    std::vector<kube::GroupVersionResource> out;
    for (const auto& [k, v] : data_) out.push_back(k);
    return out;
  }
  platform::thread::Task<platform::Status> Serve(const platform::Context&) override {
    co_return platform::Status();
  }

 private:
  mutable std::mutex mu_;
  std::map<kube::GroupVersionResource, int64_t> data_;
  bool ready_ = false;
  std::chrono::milliseconds first_delay_{0};
  mutable std::vector<platform::Clock::time_point> calls_;
};

// A back-off that gives up at once.
constexpr platform::backoff::Policy kQuickGiveUp{.initial_interval = 1ms,
                                                 .multiplier = 1.5,
                                                 .max_interval = 5ms,
                                                 .max_elapsed = 30ms,
                                                 .randomization = 0};

// The value of the limit counter with these labels, 0 when never counted.
double LimitChanges(prometheus::Registry& registry, const std::string& res_type,
                    const std::string& status) {
  for (const auto& family : registry.Collect()) {
    if (family.name != "cluster_limit_status") continue;
    for (const auto& m : family.metric) {
      std::map<std::string, std::string> labels;
      for (const auto& l : m.label) labels[l.name] = l.value;
      if (labels["res_type"] == res_type && labels["status"] == status &&
          labels["limit_type"] == "upper-limit" && labels["error_code"] == "OK") {
        return m.counter.value;
      }
    }
  }
  return 0;
}

platform::backoff::Factory Fast(int retries) {
  platform::backoff::Policy p;
  p.initial_interval = 5ms;
  p.max_interval = 20ms;
  p.max_retries = retries;
  return platform::backoff::NewFactory(p);
}

// The shared poll, with a bound fit for a cluster's pace.
bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 20s) {
  return platform::testing::Eventually(f, limit);
}

// Timings of the agents under test.
AgentOptions TestOptions() {
  AgentOptions opts;
  opts.crd_reconcile_delay = 10ms;
  opts.reflector.backoff.initial_interval = 10ms;
  opts.reflector.backoff.max_interval = 50ms;
  opts.poll_stop_wait = 1s;
  // A short channel, so a test's outage overflows it quickly.
  opts.event_capacity = 50;
  return opts;
}

class SyncAgentTest : public test::cluster::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    ASSERT_TRUE(cluster()
                    .InstallCRDs({AGENT_SOURCE_DIR "/deploy-crds/12-syncconfigurations.yaml",
                                  AGENT_SOURCE_DIR "/deploy-crds/10-agents.yaml"})
                    .ok());
    setenv("POD_NAMESPACE", ns().c_str(), 1);
    auto rest = kube::LoadClientConfig(cluster().admin_kubeconfig_path());
    ASSERT_TRUE(rest.ok());
    rest_ = *rest;
    auto api = kube::NewClient(rest_);
    ASSERT_TRUE(api.ok());
    api_ = *api;
    // The test's own changes, unpaced: at the default five requests a
    // second, the outage test's 400 took 80 s.
    kube::ClientConfig unpaced = rest_;
    unpaced.qps = -1;
    auto writer = kube::NewClient(unpaced);
    ASSERT_TRUE(writer.ok());
    writer_ = *writer;
    auto mapper = platform::manager::NewRESTMapper(api_);
    ASSERT_TRUE(mapper.ok());
    mapper_ = *mapper;
    client_ = std::make_shared<platform::manager::Client>(
        api_, *mapper, std::make_shared<platform::manager::Scheme>(), nullptr);

    ca_path_ = ::testing::TempDir() + "/sync_agent_test_ca_" + std::to_string(getpid()) + ".pem";
    std::ofstream(ca_path_) << ca_.root().cert_pem;
    ASSERT_TRUE(cp_.Start().ok());
    pcfg_->server_url = "localhost:" + std::to_string(cp_.port());
    pcfg_->server_name = "cp";
    pcfg_->ca_bundle = ca_path_;
    pcfg_->connect_timeout = 2s;
    reader_->SetSecret("ns", "pxq-access-secret",
                       {{},
                        {{extension_framework::pkg::auth::kAccessTokenInfoKey,
                          "eyJhY2Nlc3NfdG9rZW4iOiJvbmUifQ=="}}});
    auto stream = OpenStream(Fast(20));
    ASSERT_TRUE(stream.ok()) << stream.status().message();
    stream_ = std::move(*stream);

    cfg_ = config::New();
    cfg_->extension_config->auth_config =
        std::make_shared<extension_framework::pkg::auth::AuthConfig>();
    cfg_->extension_config->auth_config->cluster_rid = "cluster-1";
    cfg_->intents_api_group = "intents.qalm.example";
    ASSERT_TRUE(cfg_->SetClusterResources().ok());
    auto a = Agent::New(platform::Context::Background(), platform::log_::Logger(), cfg_, rest_,
                        client_, nullptr, stream_, TestOptions());
    ASSERT_TRUE(a.ok()) << a.status().message();
    agent_ = *a;
  }
  // A stream to the local control plane whose reconnects follow `reconnect`.
  platform::Result<std::unique_ptr<event::stream::Stream>> OpenStream(
      platform::backoff::Factory reconnect) {
    event::stream::StreamOptions so;
    so.conn_init_backoff_factory = Fast(3);
    so.stream_init_backoff_factory = Fast(3);
    so.send_backoff_factory = Fast(5);
    so.reconnect_backoff_factory = std::move(reconnect);
    so.reconnect_pause_max = 5ms;
    so.close_timeout = 2s;
    return event::stream::NewEventStream(platform::Context::Background(), platform::log_::Logger(),
                                         reader_, PelagonContext(), AuthContext(), *pcfg_, so);
  }
  std::shared_ptr<pelagon::PelagonContext> PelagonContext() {
    return pelagon::NewPelagonContext(pcfg_, nullptr, platform::log_::Logger());
  }
  std::shared_ptr<extension_framework::pkg::auth::AuthContext> AuthContext() {
    return extension_framework::pkg::auth::NewAuthContext({"", "pxq-access-secret", "ns"},
                                                          platform::log_::Logger());
  }
  void TearDown() override {
    StopRun();
    if (agent_) agent_->Close();
    if (stream_) stream_->Close();
    unsetenv("POD_NAMESPACE");
  }
  // Runs the agent (default: the fixture's) as start-up's loop does: again
  // after every failed run.
  void StartRun(std::shared_ptr<Agent> agent = nullptr) {
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    cancel_run_ = cancel;
    run_ = std::thread([agent = agent ? agent : agent_, ctx = ctx] {
      while (!ctx.Done()) {
        if (agent->Run(ctx).ok()) continue;
        ctx.WaitFor(50ms);
      }
    });
  }
  std::shared_ptr<Agent> NewAgent(AgentOptions opts, std::shared_ptr<event::stream::Stream> s,
                                  platform::log_::Logger log = platform::log_::Logger()) {
    auto a = Agent::New(platform::Context::Background(), std::move(log), cfg_, rest_, client_,
                        nullptr, std::move(s), std::move(opts));
    EXPECT_TRUE(a.ok()) << a.status().message();
    return a.ok() ? *a : nullptr;
  }
  // The Agent resource "cluster-agent" with `health` in its status.
  void PutAgentResource(std::optional<int64_t> health) {
    kube::Unstructured agent(Json{{"apiVersion", "clusters.qalm.example/v1alpha1"},
                                  {"kind", "Agent"},
                                  {"metadata", {{"name", "cluster-agent"}}}});
    auto made = api_->Create(ctx_, kAgents, ns(), agent);
    ASSERT_TRUE(made.ok()) << made.status().message();
    if (!health) return;
    made->content()["status"] = {{"health", *health}};
    ASSERT_TRUE(api_->UpdateStatus(ctx_, kAgents, ns(), *made).ok());
  }
  Json AgentStatus() {
    auto got = api_->Get(ctx_, kAgents, ns(), "cluster-agent");
    return got.ok() ? got->content().value("status", Json::object()) : Json::object();
  }
  // Every observed resource is of the intents group: the data sync is off.
  bool OnlyIntents(std::shared_ptr<Agent> a = nullptr) {
    auto observed = (a ? a : agent_)->Observed();
    for (const auto& [gvr, watch] : observed) {
      if (gvr.group != "intents.qalm.example") return false;
    }
    return !observed.empty();
  }
  void StopRun() {
    if (cancel_run_) cancel_run_();
    if (run_.joinable()) run_.join();
  }
  void PutSyncConfig(const Json& spec, const std::string& name = "sc") {
    kube::Unstructured sc(Json{{"apiVersion", "intents.qalm.example/v1alpha1"},
                               {"kind", "SyncConfiguration"},
                               {"metadata", {{"name", name}}},
                               {"spec", spec}});
    auto got = api_->Get(ctx_, kSyncConfigs, ns(), name);
    if (got.ok()) {
      ASSERT_TRUE(sc.SetResourceVersion(got->GetResourceVersion()).ok());
      ASSERT_TRUE(api_->Update(ctx_, kSyncConfigs, ns(), sc).ok());
    } else {
      ASSERT_TRUE(api_->Create(ctx_, kSyncConfigs, ns(), sc).ok());
    }
  }
  void PutConfigMap(const std::string& name, const std::string& value) {
    kube::Unstructured cm(Json{{"apiVersion", "v1"},
                               {"kind", "ConfigMap"},
                               {"metadata", {{"name", name}}},
                               {"data", {{"k", value}}}});
    auto got = writer_->Get(ctx_, kConfigMaps, ns(), name);
    if (got.ok()) {
      ASSERT_TRUE(cm.SetResourceVersion(got->GetResourceVersion()).ok());
      ASSERT_TRUE(writer_->Update(ctx_, kConfigMaps, ns(), cm).ok());
    } else {
      ASSERT_TRUE(writer_->Create(ctx_, kConfigMaps, ns(), cm).ok());
    }
  }
  // The test namespace's events at the control plane, in arrival order.
  std::vector<ingest::Event> Events(const std::string& resource) {
    std::vector<ingest::Event> out;
    for (const auto& r : cp_.Events()) {
      if (r.event().resource_type().resource() != resource) continue;
      auto obj = Json::parse(r.event().object_json());
      if (obj["metadata"].value("namespace", "") != ns()) continue;
      out.push_back(r.event());
    }
    return out;
  }
  static std::string Name(const ingest::Event& e) {
    return Json::parse(e.object_json())["metadata"].value("name", "");
  }

  platform::Context ctx_ = platform::Context::Background();
  kube::ClientConfig rest_;
  std::shared_ptr<kube::Client> api_;
  std::shared_ptr<kube::Client> writer_;
  std::shared_ptr<platform::manager::Client> client_;
  std::shared_ptr<kube::DynamicRESTMapper> mapper_;
  test::controlplane::TestCA ca_{"cp"};
  test::controlplane::KeyPair leaf_ = ca_.Leaf();
  test::controlplane::ControlPlaneServer cp_{{ca_.Chain(leaf_), leaf_.key_pem, "", 0}};
  std::string ca_path_;
  std::shared_ptr<pelagon::PelagonConfig> pcfg_ = std::make_shared<pelagon::PelagonConfig>();
  std::shared_ptr<pelagon::testing::FakeReader> reader_ =
      std::make_shared<pelagon::testing::FakeReader>();
  std::shared_ptr<event::stream::Stream> stream_;
  std::shared_ptr<config::AgentConfig> cfg_;
  std::shared_ptr<Agent> agent_;
  platform::CancelFunc cancel_run_;
  std::thread run_;
};

TEST_F(SyncAgentTest, ListedThenChangedAndNeverSecrets) {
  PutConfigMap("pre", "1");
  kube::Unstructured secret(Json{{"apiVersion", "v1"},
                                 {"kind", "Secret"},
                                 {"metadata", {{"name", "s"}}},
                                 {"stringData", {{"k", "v"}}}});
  ASSERT_TRUE(api_->Create(ctx_, kSecrets, ns(), secret).ok());
  PutSyncConfig({{"watchResources", {"configmaps", "secrets", "Secrets"}},
                 {"listResources", {"secrets", "Secrets"}}});
  agent_->SetResourcesToEmpty(false);
  // Observers first: the CRD watcher's first events then find them and
  // call for no reconcile.
  ASSERT_TRUE(agent_->Reconcile(ctx_, {ns(), "sc"}).ok());
  StartRun();

  auto observed = agent_->Observed();
  EXPECT_EQ(observed.count(kConfigMaps), 1u);
  EXPECT_EQ(observed.count(kSecrets), 0u);
  // The intents group is observed whatever the lists say.
  EXPECT_EQ(observed.count(kSyncConfigs), 1u);
  for (const auto& [gvr, watch] : observed) EXPECT_NE(gvr.resource, "secrets");

  ASSERT_TRUE(Eventually([&] { return !Events("configmaps").empty(); }));
  PutConfigMap("new", "1");
  ASSERT_TRUE(Eventually([&] { return Events("configmaps").size() >= 2; }));
  PutConfigMap("new", "2");
  ASSERT_TRUE(Eventually([&] { return Events("configmaps").size() >= 3; }));
  ASSERT_TRUE(api_->Delete(ctx_, kConfigMaps, ns(), "new").ok());
  ASSERT_TRUE(Eventually([&] { return Events("configmaps").size() >= 4; }));

  auto events = Events("configmaps");
  std::vector<std::pair<int, std::string>> got;
  for (const auto& e : events) got.emplace_back(e.event_type(), Name(e));
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{ingest::RESYNC, "pre"},
                                                           {ingest::ADDED, "new"},
                                                           {ingest::MODIFIED, "new"},
                                                           {ingest::DELETED, "new"}}));
  const auto& first = events[0];
  EXPECT_EQ(first.cluster_id(), "cluster-1");
  EXPECT_TRUE(first.resource_type().has_group());
  EXPECT_EQ(first.resource_type().group(), "");
  EXPECT_EQ(first.resource_type().version(), "v1");
  EXPECT_TRUE(first.has_agent_sent_time());
  auto obj = Json::parse(first.object_json());
  EXPECT_EQ(obj.value("apiVersion", ""), "v1");
  EXPECT_EQ(obj.value("kind", ""), "ConfigMap");
  // Compact, keys sorted: the Go form.
  EXPECT_EQ(first.object_json(), obj.dump());

  for (const auto& r : cp_.Events()) EXPECT_NE(r.event().resource_type().resource(), "secrets");
}

TEST_F(SyncAgentTest, OutageLosesNoFinalState) {
  PutSyncConfig({{"watchResources", {"configmaps"}}});
  agent_->SetResourcesToEmpty(false);
  // Observers first: the CRD watcher's first events then find them and
  // call for no reconcile.
  ASSERT_TRUE(agent_->Reconcile(ctx_, {ns(), "sc"}).ok());
  StartRun();
  PutConfigMap("c0", "start");
  ASSERT_TRUE(Eventually([&] { return !Events("configmaps").empty(); }));

  cp_.RefuseConnections();
  cp_.EndStreams(grpc::Status(grpc::StatusCode::UNAVAILABLE, "outage"));
  // Several channels' worth of changes while nothing can be sent.
  constexpr int kObjects = 20, kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kObjects; ++i) PutConfigMap("c" + std::to_string(i), std::to_string(round));
  }
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(writer_->Delete(ctx_, kConfigMaps, ns(), "c" + std::to_string(i)).ok());
  }
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(cp_.AcceptConnections().ok());

  // Every object's last event is its final state.
  auto settled = [&] {
    std::map<std::string, ingest::Event> last;
    for (const auto& e : Events("configmaps")) last[Name(e)] = e;
    if (last.size() != kObjects) return false;
    for (int i = 0; i < kObjects; ++i) {
      const auto& e = last["c" + std::to_string(i)];
      if (i < 5) {
        if (e.event_type() != ingest::DELETED) return false;
      } else {
        auto obj = Json::parse(e.object_json());
        if (e.event_type() == ingest::DELETED) return false;
        if (obj["data"].value("k", "") != std::to_string(kRounds - 1)) return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(Eventually(settled, 60s));
}

TEST_F(SyncAgentTest, AClosedAgentBuildsNothingAndNeverBlocks) {
  PutSyncConfig({{"watchResources", {"configmaps"}}});
  ASSERT_TRUE(agent_->Reconcile(ctx_, {ns(), "sc"}).ok());
  EXPECT_FALSE(agent_->Observed().empty());
  agent_->Close();
  agent_->Close();  // safe twice
  EXPECT_TRUE(agent_->Observed().empty());
  ASSERT_TRUE(agent_->Reconcile(ctx_, {ns(), "sc"}).ok());
  EXPECT_TRUE(agent_->Observed().empty());
  // Nothing drains the retry queue: triggering far past its capacity
  // still returns.
  for (int i = 0; i < 300; ++i) agent_->TriggerReconcile({ns(), "x"}, 0s, 0s);
}

TEST_F(SyncAgentTest, DataSyncSwitchChangesOnlyTheLists) {
  ASSERT_TRUE(agent_->Reconcile(ctx_, {ns(), "sync-agent-resource-limit"}).ok());
  auto off = agent_->Observed();
  // Off: the intents group alone.
  for (const auto& [gvr, watch] : off) EXPECT_EQ(gvr.group, "intents.qalm.example");
  agent_->SetResourcesToEmpty(false);
  EXPECT_EQ(agent_->Observed(), off);  // the reconcile makes it real
  ASSERT_TRUE(agent_->Reconcile(ctx_, {ns(), "sync-agent-resource-limit"}).ok());
  auto on = agent_->Observed();
  EXPECT_EQ(on.count({"", "v1", "pods"}), 1u);
  EXPECT_TRUE(on.at({"", "v1", "pods"}));  // watched
  EXPECT_EQ(on.count({"", "v1", "componentstatuses"}), 1u);
  EXPECT_FALSE(on.at({"", "v1", "componentstatuses"}));  // polled: list only
  // "nodes" of the core group is in the watch list only; a resource in
  // both lists would be watched alone.
  agent_->SetResourcesToEmpty(true);
  ASSERT_TRUE(agent_->Reconcile(ctx_, {ns(), "sync-agent-resource-limit"}).ok());
  EXPECT_EQ(agent_->Observed(), off);
}

// The count of objects of about 1 MB, read item by item from the real API
// server while the items stream in, is the number a list finds.
TEST_F(SyncAgentTest, TheCountOfLargeObjectsIsReadItemByItem) {
  constexpr int kCount = 24;
  const std::string blob(1000000, 'x');
  // The tests of this binary share one cluster and leave their namespaces in
  // place: left behind, these would slow every later cluster-wide count (past
  // its bound under the thread sanitizer).
  platform::ScopeExit remove([&] {
    for (int i = 0; i < kCount; ++i) {
      api_->Delete(ctx_, kConfigMaps, ns(), "big-" + std::to_string(i))
          .IgnoreError();  // only later counts would slow
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = w; i < kCount; i += 4) {
        kube::Unstructured cm(Json{{"apiVersion", "v1"},
                                   {"kind", "ConfigMap"},
                                   {"metadata", {{"name", "big-" + std::to_string(i)}}},
                                   {"data", {{"blob", blob}}}});
        if (!api_->Create(ctx_, kConfigMaps, ns(), cm).ok()) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  ASSERT_EQ(failures.load(), 0);
  int64_t listed = 0;
  auto all = api_->ListItems(ctx_, kConfigMaps, "", {}, [&](kube::Unstructured&) {
    ++listed;
    return platform::Status();
  });
  ASSERT_TRUE(all.ok()) << all.status().message();
  ASSERT_GE(listed, kCount);
  resourcelimit::ResCountObserver obs(platform::log_::Logger(), api_, mapper_,
                                      std::make_shared<FakeLimits>(), agent_, 30s, api_, true,
                                      kQuickGiveUp);
  auto counted = obs.FetchResCounts(ctx_, kConfigMaps);
  ASSERT_TRUE(counted.ok()) << counted.status().message();
  EXPECT_EQ(*counted, listed);
}

// Whatever the order of SyncConfiguration, limit switches and restarts, a
// reconcile observes the configuration's lists with the data-sync switch on
// top: an over-limit cluster syncs nothing, and switching back on keeps the
// configuration's lists.
TEST_F(SyncAgentTest, LimitsSwitchTheSyncOfTheConfiguredLists) {
  prometheus::Registry registry;
  metrics::RegisterMetrics(registry);
  PutConfigMap("a", "1");
  PutConfigMap("b", "1");
  // An earlier run left the cluster over its limit.
  PutAgentResource(5);
  PutSyncConfig({{"watchResources", {"configmaps"}}});
  // The controller's reconcile at start: the data sync is still off.
  ASSERT_TRUE(agent_->Reconcile(ctx_, {ns(), "sc"}).ok());
  EXPECT_TRUE(OnlyIntents());

  auto limits = std::make_shared<FakeLimits>();
  limits->Set("configmap", 1);
  resourcelimit::ResCountObserver obs(platform::log_::Logger(), api_, mapper_, limits, agent_, 10s,
                                      api_, true, kQuickGiveUp);
  // Still over: nothing is written and nothing is synced.
  ASSERT_TRUE(obs.ObserveResCountsAndLimits(ctx_).ok());
  EXPECT_TRUE(OnlyIntents());
  EXPECT_EQ(AgentStatus().value("health", -1), 5);

  // Back within the limits: the sync is on, with the configuration's lists.
  limits->Set("configmap", 1000000);
  ASSERT_TRUE(obs.ObserveResCountsAndLimits(ctx_).ok());
  auto on = agent_->Observed();
  EXPECT_EQ(on.count(kConfigMaps), 1u);
  EXPECT_EQ(on.count(kPods), 0u);  // the defaults are not what is configured
  Json st = AgentStatus();
  EXPECT_EQ(st.value("health", -1), 0);
  EXPECT_EQ(st["clusterHealth"].value("message", ""), "Phase unspecified");
  EXPECT_EQ(LimitChanges(registry, "", "UNDER_LIMIT"), 1);

  // Over the limit on a later pass: off, health 5, counted once.
  limits->Set("configmap", 1);
  ASSERT_TRUE(obs.ObserveResCountsAndLimits(ctx_).ok());
  EXPECT_TRUE(OnlyIntents());
  st = AgentStatus();
  EXPECT_EQ(st.value("health", -1), 5);
  EXPECT_EQ(st["clusterHealth"].value("message", ""), "Cluster is over limit");
  EXPECT_EQ(LimitChanges(registry, "configmap", "OVER_LIMIT"), 1);
  ASSERT_TRUE(obs.ObserveResCountsAndLimits(ctx_).ok());
  EXPECT_EQ(LimitChanges(registry, "configmap", "OVER_LIMIT"), 1);

  // A restart whose limits cannot be read fails open: the sync is on again,
  // with the configuration's lists, and the Agent keeps its health.
  auto unread = std::make_shared<FakeLimits>();
  resourcelimit::ResCountObserver restarted(platform::log_::Logger(), api_, mapper_, unread, agent_,
                                            10s, api_, true, kQuickGiveUp);
  ASSERT_TRUE(restarted.ObserveResCountsAndLimits(ctx_).ok());
  EXPECT_EQ(agent_->Observed(), on);
  EXPECT_EQ(AgentStatus().value("health", -1), 5);

  // Its limits read on a later pass, the cluster still over: the sync goes
  // off again; the Agent already says over and is left alone.
  unread->Set("configmap", 1);
  const std::string version = api_->Get(ctx_, kAgents, ns(), "cluster-agent")->GetResourceVersion();
  ASSERT_TRUE(restarted.ObserveResCountsAndLimits(ctx_).ok());
  EXPECT_TRUE(OnlyIntents());
  EXPECT_EQ(api_->Get(ctx_, kAgents, ns(), "cluster-agent")->GetResourceVersion(), version);
  EXPECT_EQ(LimitChanges(registry, "configmap", "OVER_LIMIT"), 1);
}

// A write of the health that fails (a conflict with another writer of the
// Agent) leaves the stored health behind the switch; the next passes still
// switch the sync by the count, and write the health until it is right.
TEST_F(SyncAgentTest, AFailedHealthWriteLeavesTheSwitchToTheCount) {
  prometheus::Registry registry;
  metrics::RegisterMetrics(registry);
  PutConfigMap("a", "1");
  PutConfigMap("b", "1");
  PutSyncConfig({{"watchResources", {"configmaps"}}});
  ASSERT_TRUE(agent_->Reconcile(ctx_, {ns(), "sc"}).ok());
  auto agents = std::make_shared<kube::testing::FakeClient>();
  agents->Serve(kAgents, "Agent", true);
  kube::Unstructured cr(Json{{"metadata", {{"name", "cluster-agent"}, {"namespace", ns()}}},
                             {"status", {{"health", 0}}}});
  agents->Seed(kAgents, cr);
  auto health = [&] {
    auto got = agents->Get(ctx_, kAgents, ns(), "cluster-agent");
    return got.ok() ? got->content().value("status", Json::object()).value("health", -1) : -1;
  };
  const auto conflict = kube::NewAPIError(409, "Conflict", "the object has been modified");
  auto limits = std::make_shared<FakeLimits>();
  resourcelimit::ResCountObserver obs(platform::log_::Logger(), api_, mapper_, limits, agent_, 10s,
                                      agents, true, kQuickGiveUp);
  const int64_t kUnder = 1000000, kOver = 1;

  // Within the limits at start: on.
  limits->Set("configmap", kUnder);
  ASSERT_TRUE(obs.ObserveResCountsAndLimits(ctx_).ok());
  EXPECT_EQ(agent_->Observed().count(kConfigMaps), 1u);

  // Over, and the health write fails: off all the same.
  limits->Set("configmap", kOver);
  agents->FailNext("update", kAgents, conflict);
  EXPECT_FALSE(obs.ObserveResCountsAndLimits(ctx_).ok());
  EXPECT_TRUE(OnlyIntents());
  EXPECT_EQ(health(), 0);

  // Within the limits again: on, though the Agent never said over.
  limits->Set("configmap", kUnder);
  ASSERT_TRUE(obs.ObserveResCountsAndLimits(ctx_).ok());
  EXPECT_EQ(agent_->Observed().count(kConfigMaps), 1u);
  EXPECT_EQ(health(), 0);

  // Over, written this time; then within the limits with a failed write.
  limits->Set("configmap", kOver);
  ASSERT_TRUE(obs.ObserveResCountsAndLimits(ctx_).ok());
  EXPECT_TRUE(OnlyIntents());
  EXPECT_EQ(health(), 5);
  limits->Set("configmap", kUnder);
  agents->FailNext("update", kAgents, conflict);
  EXPECT_FALSE(obs.ObserveResCountsAndLimits(ctx_).ok());
  EXPECT_EQ(agent_->Observed().count(kConfigMaps), 1u);
  EXPECT_EQ(health(), 5);

  // Over again while the Agent still says over: off, nothing written.
  limits->Set("configmap", kOver);
  const auto writes = agents->writes().size();
  ASSERT_TRUE(obs.ObserveResCountsAndLimits(ctx_).ok());
  EXPECT_TRUE(OnlyIntents());
  EXPECT_EQ(agents->writes().size(), writes);

  // Within the limits: on, and the health is written at last.
  limits->Set("configmap", kUnder);
  ASSERT_TRUE(obs.ObserveResCountsAndLimits(ctx_).ok());
  EXPECT_EQ(agent_->Observed().count(kConfigMaps), 1u);
  EXPECT_EQ(health(), 0);
}

// The API server, whose discovery fails while `failing` is set (an
// aggregated server down, a server in trouble): a reconcile then finds no
// resources and fails.
class FailingDiscovery : public kube::testing::ForwardingClient {
 public:
  using ForwardingClient::ForwardingClient;
  platform::Result<std::string> GetRaw(const platform::Context& ctx,
                                       const std::string& path) override {
    if (failing) return kube::NewAPIError(503, "ServiceUnavailable", "the server is unavailable");
    return ForwardingClient::GetRaw(ctx, path);
  }
  std::atomic<bool> failing{false};
};

// The switch a pass asks for is kept only once the reconcile it asked for
// succeeded: after a failed one (whose retries never come), the next pass
// switches and reconciles again, whichever way and whether or not the
// cluster has limits.
TEST_F(SyncAgentTest, ASwitchWhoseReconcileFailedIsMadeByTheNextPass) {
  prometheus::Registry registry;
  metrics::RegisterMetrics(registry);
  PutConfigMap("a", "1");
  PutConfigMap("b", "1");
  PutAgentResource(0);
  PutSyncConfig({{"watchResources", {"configmaps"}}});
  auto discovery = std::make_shared<FailingDiscovery>(api_);
  agent_->Close();
  agent_ = std::make_shared<Agent>(Agent::Private{}, platform::log_::Logger(), cfg_, rest_, client_,
                                   nullptr, discovery, stream_, TestOptions());
  struct Case {
    std::string name;
    bool on_before;
    int64_t health_before;
    std::optional<int64_t> limit;  // nothing: no limits
    bool on_after;
  };
  const std::vector<Case> cases = {
      {"no limits at start", false, 0, std::nullopt, true},
      {"over the limit", true, 0, 1, false},
      {"back within the limits", false, 5, 1000000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent_->SetResourcesToEmpty(!c.on_before);
    ASSERT_TRUE(agent_->Reconcile(ctx_, {ns(), "sc"}).ok());
    ASSERT_EQ(OnlyIntents(), !c.on_before);
    auto cr = api_->Get(ctx_, kAgents, ns(), "cluster-agent");
    ASSERT_TRUE(cr.ok());
    cr->content()["status"] = {{"health", c.health_before}};
    ASSERT_TRUE(api_->UpdateStatus(ctx_, kAgents, ns(), *cr).ok());
    auto limits = std::make_shared<FakeLimits>();
    if (c.limit) {
      limits->Set("configmap", *c.limit);
    } else {
      limits->Ready(0ms);
    }
    resourcelimit::ResCountObserver obs(platform::log_::Logger(), api_, mapper_, limits, agent_,
                                        10s, api_, true, kQuickGiveUp);

    discovery->failing = true;
    EXPECT_FALSE(obs.ObserveResCountsAndLimits(ctx_).ok());
    EXPECT_EQ(OnlyIntents(), !c.on_before) << "no reconcile made the switch";
    discovery->failing = false;
    ASSERT_TRUE(obs.ObserveResCountsAndLimits(ctx_).ok());
    EXPECT_EQ(OnlyIntents(), !c.on_after);
    EXPECT_EQ(agent_->Observed().count(kConfigMaps), c.on_after ? 1u : 0u);
  }
}

// A reader of the API server whose reads fail while `failing` is set, as
// a cache or an API server in trouble would.
class FailingReader : public platform::manager::Reader {
 public:
  explicit FailingReader(std::shared_ptr<platform::manager::Reader> direct)
      : direct_(std::move(direct)) {}
  platform::Status Get(const platform::Context& ctx, const platform::kube::ObjectKey& key,
                       kube::Object* out) override {
    if (failing) return platform::Status::Error("etcdserver: request timed out");
    return direct_->Get(ctx, key, out);
  }
  platform::Result<std::vector<kube::Unstructured>> List(
      const platform::Context& ctx, const kube::GroupVersionKind& gvk,
      const platform::manager::ListOptions& opts) override {
    if (failing) return platform::Status::Error("etcdserver: request timed out");
    return direct_->List(ctx, gvk, opts);
  }
  std::atomic<bool> failing{false};

 private:
  std::shared_ptr<platform::manager::Reader> direct_;
};

// A SyncConfiguration that cannot be read is no success: the lists in use
// stay, the failure is logged and returned, and the retry applies it.
TEST_F(SyncAgentTest, ASyncConfigurationReadThatFailsIsRetried) {
  const kube::GroupVersionResource kServices{"", "v1", "services"};
  auto reader = std::make_shared<FailingReader>(client_);
  auto client = std::make_shared<platform::manager::Client>(
      api_, mapper_, std::make_shared<platform::manager::Scheme>(), reader);
  platform::log_::testing::LogCapture log;
  auto made = Agent::New(platform::Context::Background(), log.logger(), cfg_, rest_, client,
                         nullptr, stream_, TestOptions());
  ASSERT_TRUE(made.ok()) << made.status().message();
  auto agent = *made;
  agent->SetResourcesToEmpty(false);
  const std::string failed = "SyncConfiguration " + ns() + "/sc could not be read";

  PutSyncConfig({{"watchResources", {"configmaps"}}});
  reader->failing = true;
  auto r = agent->Reconcile(ctx_, {ns(), "sc"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(),
            "reading SyncConfiguration " + ns() + "/sc: etcdserver: request timed out");
  EXPECT_EQ(log.WithMessage(failed).size(), 1u);
  auto observed = agent->Observed();
  EXPECT_EQ(observed.count(kConfigMaps), 0u);
  EXPECT_EQ(observed.count(kPods), 1u) << "the built-in lists, still in use";

  reader->failing = false;
  ASSERT_TRUE(agent->Reconcile(ctx_, {ns(), "sc"}).ok());
  observed = agent->Observed();
  EXPECT_EQ(observed.count(kConfigMaps), 1u);
  EXPECT_EQ(observed.count(kPods), 0u);

  // With a configuration in use, its lists stay until the next read.
  PutSyncConfig({{"watchResources", {"services"}}});
  reader->failing = true;
  EXPECT_FALSE(agent->Reconcile(ctx_, {ns(), "sc"}).ok());
  EXPECT_EQ(log.WithMessage(failed).size(), 2u);
  observed = agent->Observed();
  EXPECT_EQ(observed.count(kConfigMaps), 1u);
  EXPECT_EQ(observed.count(kServices), 0u);
  reader->failing = false;
  ASSERT_TRUE(agent->Reconcile(ctx_, {ns(), "sc"}).ok());
  observed = agent->Observed();
  EXPECT_EQ(observed.count(kConfigMaps), 0u);
  EXPECT_EQ(observed.count(kServices), 1u);
  agent->Close();
}

// Deleting the SyncConfiguration in use falls back to the most recently
// changed one left, whichever was read last; the built-in lists only once
// none is left.
TEST_F(SyncAgentTest, ADeletedSyncConfigurationFallsBackToTheNewestLeft) {
  const kube::GroupVersionResource kServices{"", "v1", "services"};
  const kube::GroupVersionResource kServiceAccounts{"", "v1", "serviceaccounts"};
  // The cluster's SyncConfigurations are these alone: earlier tests' go.
  auto earlier = api_->List(ctx_, kSyncConfigs, "", {});
  ASSERT_TRUE(earlier.ok()) << earlier.status().message();
  for (const auto& sc : earlier->items) {
    ASSERT_TRUE(api_->Delete(ctx_, kSyncConfigs, sc.GetNamespace(), sc.GetName()).ok());
  }
  agent_->SetResourcesToEmpty(false);
  PutSyncConfig({{"watchResources", {"pods"}}}, "a");
  PutSyncConfig({{"watchResources", {"services"}}}, "c");
  PutSyncConfig({{"watchResources", {"serviceaccounts"}}}, "b");
  // a changes last, and is read first.
  PutSyncConfig({{"watchResources", {"configmaps"}}}, "a");
  for (const char* name : {"a", "c", "b"}) {
    ASSERT_TRUE(agent_->Reconcile(ctx_, {ns(), name}).ok()) << name;
  }
  auto only = [&](const kube::GroupVersionResource& gvr) {
    auto observed = agent_->Observed();
    for (const auto& g : {kConfigMaps, kServices, kServiceAccounts, kPods}) {
      if (observed.count(g) != (g == gvr ? 1u : 0u)) return false;
    }
    return true;
  };
  EXPECT_TRUE(only(kServiceAccounts)) << "the one read last";

  ASSERT_TRUE(api_->Delete(ctx_, kSyncConfigs, ns(), "b").ok());
  ASSERT_TRUE(agent_->Reconcile(ctx_, {ns(), "b"}).ok());
  EXPECT_TRUE(only(kConfigMaps)) << "the most recently changed one left";
  // A configuration not in use that goes changes nothing.
  ASSERT_TRUE(agent_->Reconcile(ctx_, {ns(), "b"}).ok());
  EXPECT_TRUE(only(kConfigMaps));

  ASSERT_TRUE(api_->Delete(ctx_, kSyncConfigs, ns(), "a").ok());
  ASSERT_TRUE(agent_->Reconcile(ctx_, {ns(), "a"}).ok());
  EXPECT_TRUE(only(kServices));

  ASSERT_TRUE(api_->Delete(ctx_, kSyncConfigs, ns(), "c").ok());
  ASSERT_TRUE(agent_->Reconcile(ctx_, {ns(), "c"}).ok());
  // The built-in lists: pods and services, no config maps or service
  // accounts.
  auto observed = agent_->Observed();
  EXPECT_EQ(observed.count(kPods), 1u);
  EXPECT_EQ(observed.count(kServices), 1u);
  EXPECT_EQ(observed.count(kConfigMaps), 0u);
  EXPECT_EQ(observed.count(kServiceAccounts), 0u);
}

TEST_F(SyncAgentTest, AResourceMovedBetweenTheListsKeepsAnObserver) {
  const kube::GroupVersionResource kServices{"", "v1", "services"};
  agent_->SetResourcesToEmpty(false);
  PutSyncConfig({{"listResources", {"configmaps", "services"}}});
  ASSERT_TRUE(agent_->Reconcile(ctx_, {ns(), "sc"}).ok());
  auto before = agent_->Observed();
  ASSERT_EQ(before.count(kConfigMaps), 1u);
  EXPECT_FALSE(before.at(kConfigMaps));  // polled
  ASSERT_EQ(before.count(kServices), 1u);
  EXPECT_FALSE(before.at(kServices));
  // Config maps move to the watch list; services are in both lists, and so
  // are watched alone.
  PutSyncConfig({{"watchResources", {"configmaps", "services"}}, {"listResources", {"services"}}});
  ASSERT_TRUE(agent_->Reconcile(ctx_, {ns(), "sc"}).ok());
  auto after = agent_->Observed();
  ASSERT_EQ(after.count(kConfigMaps), 1u);
  EXPECT_TRUE(after.at(kConfigMaps));
  ASSERT_EQ(after.count(kServices), 1u);
  EXPECT_TRUE(after.at(kServices));
  EXPECT_EQ(after.count(kPods), 0u);
}

// Watched kinds share the observers' threads: adding 50 kinds to a running
// agent adds no thread at rest (one each before), and every one of them
// still brings its objects.
TEST_F(SyncAgentTest, FiftyMoreWatchedKindsAddNoThread) {
  constexpr int kKinds = 50;
  const std::string group = "flat.threads.test.example";
  const std::string crds =
      ::testing::TempDir() + "/flat_crds_" + std::to_string(getpid()) + ".yaml";
  {
    std::ofstream out(crds);
    for (int i = 0; i < kKinds; ++i) {
      const std::string n = "flat" + std::to_string(i);
      out << "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\n"
          << "metadata: {name: " << n << "s." << group << "}\n"
          << "spec:\n  group: " << group << "\n  scope: Namespaced\n"
          << "  names: {plural: " << n << "s, singular: " << n << ", kind: Flat" << i << "}\n"
          << "  versions:\n  - name: v1\n    served: true\n    storage: true\n"
          << "    schema: {openAPIV3Schema: {type: object, "
             "x-kubernetes-preserve-unknown-fields: true}}\n---\n";
    }
  }
  ASSERT_TRUE(cluster().InstallCRDs({crds}).ok());
  std::remove(crds.c_str());
  PutConfigMap("first", "1");
  PutSyncConfig({{"watchResources", {"configmaps"}}});
  agent_->SetResourcesToEmpty(false);
  ASSERT_TRUE(agent_->Reconcile(ctx_, {ns(), "sc"}).ok());
  const size_t observed = agent_->Observed().size();
  StartRun();
  ASSERT_TRUE(Eventually([&] { return !Events("configmaps").empty(); }));
  // At rest: what the start's listings and requests took has gone.
  int before = 0;
  ASSERT_TRUE(Eventually([&] {
    before = platform::thread::testing::ThreadsOfThisProcess();
    return platform::testing::Consistently(
        [&] { return platform::thread::testing::ThreadsOfThisProcess() == before; }, 200ms);
  }));

  std::vector<std::string> watched = {"configmaps"};
  for (int i = 0; i < kKinds; ++i) watched.push_back("flat" + std::to_string(i) + "s." + group);
  PutSyncConfig({{"watchResources", watched}});
  ASSERT_TRUE(agent_->Reconcile(ctx_, {ns(), "sc"}).ok());
  EXPECT_EQ(agent_->Observed().size(), observed + kKinds);
  for (int i = 0; i < kKinds; ++i) {
    kube::Unstructured obj(Json{{"apiVersion", group + "/v1"},
                                {"kind", "Flat" + std::to_string(i)},
                                {"metadata", {{"name", "one"}}}});
    const kube::GroupVersionResource gvr{group, "v1", "flat" + std::to_string(i) + "s"};
    ASSERT_TRUE(api_->Create(ctx_, gvr, ns(), obj).ok()) << i;
  }
  EXPECT_TRUE(Eventually(
      [&] {
        for (int i = 0; i < kKinds; ++i) {
          if (Events("flat" + std::to_string(i) + "s").empty()) return false;
        }
        return true;
      },
      60s));
  // A few threads of passing work (a listing's next page, a request) may
  // still be winding down; a thread per kind would be 50.
  EXPECT_TRUE(Eventually(
      [&] { return platform::thread::testing::ThreadsOfThisProcess() <= before + 3; }, 30s))
      << platform::thread::testing::ThreadsOfThisProcess() << " threads, " << before << " before";
}

// A Widget nested deeper than the agent reads, listed and watched: it is
// skipped alone, logged by name without its content, and every other
// Widget reaches ingest; its deletion does too.
TEST_F(SyncAgentTest, AnUndecodableObjectStopsNoneOfItsKind) {
  ASSERT_TRUE(cluster().InstallCRDs({AGENT_SOURCE_DIR "/test/manifests/widgets.yaml"}).ok());
  constexpr char kContent[] = "do-not-log-me";
  std::string deep = std::string("\"") + kContent + "\"";
  for (int i = 0; i < 1100; ++i) deep = R"({"a":)" + deep + "}";
  auto post = [&](const std::string& name, const std::string& spec) {
    auto r = cluster().AdminClient().Do(
        "POST", "/apis/intents.qalm.example/v1alpha1/namespaces/" + ns() + "/widgets",
        R"({"apiVersion":"intents.qalm.example/v1alpha1","kind":"Widget","metadata":{"name":")" +
            name + R"("},"spec":)" + spec + "}");
    ASSERT_TRUE(r.ok()) << r.status().message();
    ASSERT_EQ(r->status, 201) << r->body.substr(0, 300);
  };
  post("deep-listed", deep);
  post("listed", "{}");
  platform::log_::testing::LogCapture log;
  auto agent = NewAgent(TestOptions(), stream_, log.logger());
  ASSERT_NE(agent, nullptr);
  agent->SetResourcesToEmpty(false);
  PutSyncConfig({{"watchResources", {"widgets.intents.qalm.example"}}});
  ASSERT_TRUE(agent->Reconcile(ctx_, {ns(), "sc"}).ok());
  StartRun(agent);
  auto has = [&](int type, const std::string& name) {
    for (const auto& e : Events("widgets")) {
      if (e.event_type() == type && Name(e) == name) return true;
    }
    return false;
  };
  ASSERT_TRUE(Eventually([&] { return has(ingest::RESYNC, "listed"); }, 30s));
  post("deep", deep);
  post("after", "{}");
  EXPECT_TRUE(Eventually([&] { return has(ingest::ADDED, "after"); }, 10s));
  ASSERT_TRUE(api_->Delete(ctx_, kWidgets, ns(), "deep").ok());
  EXPECT_TRUE(Eventually([&] { return has(ingest::DELETED, "deep"); }, 10s));
  for (const auto& e : Events("widgets")) {
    if (e.event_type() == ingest::DELETED) continue;
    EXPECT_EQ(Name(e).rfind("deep", 0), std::string::npos) << Name(e);
  }
  // Each skip named, and never the content.
  std::set<std::string> skipped;
  for (const auto& r : log.Records()) {
    const std::string line = r.dump();
    EXPECT_EQ(line.find(kContent), std::string::npos) << line;
    const std::string error = r.value("error", "");
    if (error.find("cannot decode Widget") == std::string::npos) continue;
    skipped.insert(error.substr(0, error.find(" (")));
  }
  const std::string prefix = "cannot decode Widget " + ns() + "/";
  EXPECT_EQ(skipped, (std::set<std::string>{prefix + "deep-listed", prefix + "deep"}));
  StopRun();
  agent->Close();
}

// Opening the CRD watch delivers every CRD as ADDED: one of the intents
// group that has no observer calls for a reconcile named after it, after
// the pause; one of another group does not while the data sync is off, and
// a changed CRD (MODIFIED) calls for none.
TEST_F(SyncAgentTest, ACRDWithoutAnObserverIsReconciled) {
  platform::log_::testing::LogCapture log;
  auto agent = NewAgent(TestOptions(), stream_, log.logger());
  ASSERT_NE(agent, nullptr);
  StartRun(agent);
  EXPECT_TRUE(Eventually([&] { return agent->Observed().count(kSyncConfigs) == 1; }));
  auto crd_reconciles = [&] {
    std::vector<std::string> names;
    for (const auto& r : log.WithMessage("reconciling")) names.push_back(r.value("config", ""));
    return names;
  };
  const std::vector<std::string> once{"internal-crd-syncconfigurations-intents.qalm.example"};
  EXPECT_EQ(crd_reconciles(), once);
  const kube::GroupVersionResource crds{"apiextensions.k8s.io", "v1", "customresourcedefinitions"};
  for (const char* crd :
       {"syncconfigurations.intents.qalm.example", "agents.clusters.qalm.example"}) {
    auto patched = api_->Patch(ctx_, crds, "", crd, kube::PatchType::kMerge,
                               R"({"metadata":{"labels":{"touched":")" + ns() + R"("}}})");
    ASSERT_TRUE(patched.ok()) << patched.status().message();
  }
  EXPECT_TRUE(platform::testing::Consistently([&] { return crd_reconciles() == once; }, 300ms));
  EXPECT_EQ(crd_reconciles(), once);
  StopRun();
  agent->Close();
}

// The limit map reads the control plane's feature list; a list call that
// the control plane takes and never answers is cut and tried again.
TEST_F(SyncAgentTest, LimitsAreReadFromTheFeatureList) {
  featurepb::Feature pod, word;
  pod.mutable_full_name()->set_name("pxq.limit.cluster.pod.count");
  pod.mutable_spec()->set_value("100");
  word.mutable_full_name()->set_name("pxq.limit.cluster.configmap.count");
  word.mutable_spec()->set_value("ten");
  cp_.SetFeatures({pod, word});
  auto conn = PelagonContext()->GetConnection(ctx_);
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  auto client =
      std::make_shared<::api::pkg::proto::agent::v1alpha1::feature::FeatureResourceServiceClient>(
          (*conn)->Channel());
  cp_.SetStall(true);
  auto limits =
      resourcelimit::NewMapWithClient(client, AuthContext(), reader_, 1h, platform::log_::Logger(),
                                      {10ms, 1.5, 50ms, 20s, -1, 0}, 200ms);
  auto [ctx, cancel] = platform::WithCancel(ctx_);
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return limits->Run(ctx); });
  EXPECT_TRUE(cp_.WaitForCalls(test::controlplane::kListFeaturesMethod, 2, 10s))
      << "a stalled feature list was never cut";
  EXPECT_FALSE(limits->ListKeys().ok());
  // A reader waiting for the map is woken by the refresh that succeeds,
  // not at the end of its wait.
  EXPECT_FALSE(limits->AwaitReady(ctx, 20ms));
  auto ready =
      std::async(std::launch::async, [&, ctx = ctx] { return limits->AwaitReady(ctx, 1h); });
  cp_.SetStall(false);
  ASSERT_EQ(ready.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ready.get());
  EXPECT_TRUE(limits->ListKeys().ok());
  EXPECT_EQ(limits->Get({"", "", "pod"}), 100);
  EXPECT_EQ(limits->Get({"", "", "configmap"}), 0);
  cancel();
  EXPECT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE((*conn)->Close().ok());
}

// A token rotated while a refresh retries is read again: the retired one
// would be refused until the refresh gives up.
TEST_F(SyncAgentTest, AFeatureListRetryReadsTheRotatedToken) {
  featurepb::Feature pod;
  pod.mutable_full_name()->set_name("pxq.limit.cluster.pod.count");
  pod.mutable_spec()->set_value("7");
  cp_.SetFeatures({pod});
  cp_.SetStrictTokens(true);
  cp_.RetireToken("one");
  struct Lenient {
    test::controlplane::ControlPlaneServer& cp;
    ~Lenient() { cp.SetStrictTokens(false); }
  } lenient{cp_};
  auto conn = PelagonContext()->GetConnection(ctx_);
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  auto client =
      std::make_shared<::api::pkg::proto::agent::v1alpha1::feature::FeatureResourceServiceClient>(
          (*conn)->Channel());
  auto limits =
      resourcelimit::NewMapWithClient(client, AuthContext(), reader_, 1h, platform::log_::Logger(),
                                      {10ms, 1.5, 100ms, 60s, -1, 0}, 2s);
  auto [ctx, cancel] = platform::WithCancel(ctx_);
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return limits->Run(ctx); });
  EXPECT_TRUE(cp_.WaitForCalls(test::controlplane::kListFeaturesMethod, 1, 10s));
  EXPECT_FALSE(limits->ListKeys().ok());
  // {"access_token":"two"}
  reader_->SetSecret("ns", "pxq-access-secret",
                     {{},
                      {{extension_framework::pkg::auth::kAccessTokenInfoKey,
                        "eyJhY2Nlc3NfdG9rZW4iOiJ0d28ifQ=="}}});
  EXPECT_TRUE(Eventually([&] { return limits->ListKeys().ok(); }));
  EXPECT_EQ(limits->Get({"", "", "pod"}), 7);
  cancel();
  EXPECT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE((*conn)->Close().ok());
}

// A detach ends the run even while the sender waits for a control plane
// that stays away.
TEST_F(SyncAgentTest, ADetachEndsARunWhoseSendWaits) {
  auto patient = OpenStream(Fast(-1));  // reconnects without end
  ASSERT_TRUE(patient.ok()) << patient.status().message();
  std::shared_ptr<event::stream::Stream> stream = std::move(*patient);
  auto agent = NewAgent(TestOptions(), stream);
  ASSERT_NE(agent, nullptr);
  agent->SetResourcesToEmpty(false);
  PutSyncConfig({{"watchResources", {"configmaps"}}});
  ASSERT_TRUE(agent->Reconcile(ctx_, {ns(), "sc"}).ok());
  auto [ctx, detach] = platform::WithCancel(ctx_);
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return agent->Run(ctx); });
  PutConfigMap("x", "1");
  ASSERT_TRUE(Eventually([&] { return !Events("configmaps").empty(); }));
  cp_.RefuseConnections();
  cp_.EndStreams(grpc::Status(grpc::StatusCode::UNAVAILABLE, "outage"));
  for (int i = 2; i < 5; ++i) PutConfigMap("x", std::to_string(i));
  std::this_thread::sleep_for(500ms);
  detach();
  const bool ended = run.wait_for(10s) == std::future_status::ready;
  if (!ended) stream->Close();  // lets the run go, so that the test fails, not hangs
  EXPECT_TRUE(ended) << "the run outlived its detach";
  EXPECT_TRUE(run.get().ok());
  agent->Close();
  stream->Close();
  ASSERT_TRUE(cp_.AcceptConnections().ok());
}

// A watch that comes back to a restarted API server finds its version
// expired (410): the relist brings every object's final state, deletions
// included.
TEST_F(SyncAgentTest, AnExpiredWatchRelistsEveryFinalState) {
  AgentOptions opts = TestOptions();
  // A slow reconnect, so that the changes below happen before the watch is
  // opened again.
  opts.reflector.backoff = {
      .initial_interval = 1s, .multiplier = 1.0, .max_interval = 1s, .randomization = 0};
  opts.reflector.backoff_jitter = 0;
  auto agent = NewAgent(opts, stream_);
  ASSERT_NE(agent, nullptr);
  for (int i = 0; i < 4; ++i) PutConfigMap("c" + std::to_string(i), "0");
  agent->SetResourcesToEmpty(false);
  PutSyncConfig({{"watchResources", {"configmaps"}}});
  ASSERT_TRUE(agent->Reconcile(ctx_, {ns(), "sc"}).ok());
  StartRun(agent);
  ASSERT_TRUE(Eventually([&] { return Events("configmaps").size() >= 4; }));

  ASSERT_TRUE(cluster().RestartApiServer().ok());
  ASSERT_TRUE(api_->Delete(ctx_, kConfigMaps, ns(), "c0").ok());
  ASSERT_TRUE(api_->Delete(ctx_, kConfigMaps, ns(), "c1").ok());
  PutConfigMap("c2", "final");
  PutConfigMap("c4", "new");

  auto settled = [&] {
    std::map<std::string, ingest::Event> last;
    for (const auto& e : Events("configmaps")) last[Name(e)] = e;
    auto data = [&](const std::string& n) {
      return Json::parse(last[n].object_json())["data"].value("k", "");
    };
    return last.size() == 5 && last["c0"].event_type() == ingest::DELETED &&
           last["c1"].event_type() == ingest::DELETED &&
           last["c2"].event_type() != ingest::DELETED && data("c2") == "final" &&
           last["c3"].event_type() != ingest::DELETED &&
           last["c4"].event_type() != ingest::DELETED && data("c4") == "new";
  };
  EXPECT_TRUE(Eventually(settled, 60s));
  StopRun();
  agent->Close();
}

// An API server that turns HTTP/2 streams away now and then (a GOAWAY after
// some answers) and takes three streams on a connection: many kinds synced
// together all reach ingest, and no step meets a refusal.
TEST_F(SyncAgentTest, ManyKindsSyncedTogetherMeetNoRefusal) {
  struct Seeded {
    kube::GroupVersionResource gvr;
    const char* kind;
    int count;
  };
  const Seeded seeded[] = {
      {kConfigMaps, "ConfigMap", 30},
      {{"", "v1", "serviceaccounts"}, "ServiceAccount", 10},
      {{"rbac.authorization.k8s.io", "v1", "roles"}, "Role", 10},
      {{"coordination.k8s.io", "v1", "leases"}, "Lease", 10},
  };
  for (const Seeded& s : seeded) {
    const std::string api_version =
        s.gvr.group.empty() ? s.gvr.version : s.gvr.group + "/" + s.gvr.version;
    for (int i = 0; i < s.count; ++i) {
      kube::Unstructured obj(Json{{"apiVersion", api_version},
                                  {"kind", s.kind},
                                  {"metadata", {{"name", "s-" + std::to_string(i)}}}});
      auto made = writer_->Create(ctx_, s.gvr, ns(), obj);
      ASSERT_TRUE(made.ok()) << s.kind << ": " << made.status().message();
    }
  }
  ASSERT_TRUE(
      cluster()
          .RestartApiServer({"--goaway-chance=0.02", "--http2-max-streams-per-connection=3"})
          .ok());
  platform::ScopeExit restore([&] { EXPECT_TRUE(cluster().RestartApiServer().ok()); });
  platform::log_::testing::LogCapture log;
  auto agent = NewAgent(TestOptions(), stream_, log.logger());
  ASSERT_NE(agent, nullptr);
  agent->SetResourcesToEmpty(false);
  // The seeded kinds and as many empty ones, each listed and watched, all
  // opened together.
  const Json kinds = {"configmaps",
                      "serviceaccounts",
                      "roles.rbac.authorization.k8s.io",
                      "leases.coordination.k8s.io",
                      "services",
                      "endpoints",
                      "limitranges",
                      "resourcequotas",
                      "podtemplates",
                      "persistentvolumeclaims",
                      "replicationcontrollers",
                      "deployments.apps",
                      "replicasets.apps",
                      "statefulsets.apps",
                      "daemonsets.apps",
                      "controllerrevisions.apps",
                      "jobs.batch",
                      "cronjobs.batch",
                      "rolebindings.rbac.authorization.k8s.io",
                      "networkpolicies.networking.k8s.io",
                      "ingresses.networking.k8s.io",
                      "poddisruptionbudgets.policy",
                      "endpointslices.discovery.k8s.io",
                      "horizontalpodautoscalers.autoscaling"};
  PutSyncConfig({{"watchResources", kinds}, {"listResources", kinds}});
  ASSERT_TRUE(agent->Reconcile(ctx_, {ns(), "sc"}).ok());
  StartRun(agent);
  auto missing = [&](const Seeded& s) {
    std::set<std::string> names;
    for (const auto& e : Events(s.gvr.resource)) names.insert(Name(e));
    int n = 0;
    for (int i = 0; i < s.count; ++i) n += names.count("s-" + std::to_string(i)) == 0 ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(Eventually(
      [&] {
        for (const Seeded& s : seeded) {
          if (missing(s) > 0) return false;
        }
        return true;
      },
      60s));
  for (const Seeded& s : seeded) EXPECT_EQ(missing(s), 0) << s.kind;
  StopRun();
  agent->Close();
  const std::string text = log.Text();
  EXPECT_EQ(text.find("REFUSED_STREAM"), std::string::npos);
  EXPECT_EQ(text.find("refused the stream"), std::string::npos);
}

// The count reads the objects item by item, never a page taken whole: a
// page of large objects could be larger than the process may hold.
TEST(ResCountObserverTest, CountsItemByItem) {
  auto items_only = std::make_shared<observer::testing::ItemsOnlyClient>();
  items_only->Serve(kConfigMaps, "ConfigMap", true);
  for (int i = 0; i < 7; ++i) {
    items_only->Seed(kConfigMaps,
                     kube::Unstructured(Json{
                         {"apiVersion", "v1"},
                         {"kind", "ConfigMap"},
                         {"metadata", {{"name", "c" + std::to_string(i)}, {"namespace", "ns"}}}}));
  }
  resourcelimit::ResCountObserver obs(platform::log_::Logger(), items_only, nullptr, nullptr,
                                      nullptr, 10s, nullptr, true, kQuickGiveUp);
  auto n = obs.FetchResCounts(platform::Context::Background(), kConfigMaps);
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ(*n, 7);
}

// A long pass of the count observer (here its first limit read) is not made
// up by passes back to back: the ticker drops the ticks it missed.
TEST(ResCountObserverTest, ALongPassIsNotMadeUpBackToBack) {
  setenv("POD_NAMESPACE", "ns", 1);
  auto limits = std::make_shared<FakeLimits>();
  limits->Ready(1s);
  // No Agent resource: every pass ends at its read.
  auto reader = std::make_shared<kube::testing::FakeClient>();
  resourcelimit::ResCountObserver obs(platform::log_::Logger(), nullptr, nullptr, limits, nullptr,
                                      100ms, reader, true, kQuickGiveUp);
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  std::thread run([&, ctx = ctx] { obs.Run(ctx).IgnoreError(); });
  std::this_thread::sleep_for(1600ms);
  cancel();
  run.join();
  unsetenv("POD_NAMESPACE");
  auto calls = limits->Calls();
  ASSERT_GE(calls.size(), 2u);
  // Ten ticks passed during the first pass; at most a pass or two may
  // follow at once.
  const auto from = calls[0] + 1s, to = calls[0] + 1250ms;
  size_t soon = 0;
  for (const auto& c : calls) soon += (c >= from && c <= to) ? 1 : 0;
  EXPECT_LE(soon, 4u) << calls.size() << " passes in all";
}

// The bounds New applies to the configured intervals, both bounds kept.
TEST(AgentNewTest, IntervalBounds) {
  struct Case {
    std::chrono::nanoseconds poll, want_poll, resync, want_resync;
  } cases[] = {
      {30s, 30s, 3h, 3h},
      {29s, 50s, 2h, 3h},
      {3600s, 3600s, 12h, 12h},
      {3601s, 50s, 13h, 3h},
  };
  for (const auto& c : cases) {
    auto cfg = config::New();
    cfg->intents_api_group = "intents.qalm.example";
    cfg->poll_interval = c.poll;
    cfg->resync_interval = c.resync;
    kube::ClientConfig rest;
    rest.host = "https://127.0.0.1:1";
    auto a = Agent::New(platform::Context::Background(), platform::log_::Logger(), cfg, rest,
                        nullptr, nullptr, nullptr);
    ASSERT_TRUE(a.ok()) << a.status().message();
    EXPECT_EQ(cfg->poll_interval, c.want_poll);
    EXPECT_EQ(cfg->resync_interval, c.want_resync);
  }
  auto blank = config::New();
  blank->intents_api_group = " \t";
  EXPECT_EQ(Agent::New(platform::Context::Background(), platform::log_::Logger(), blank, {},
                       nullptr, nullptr, nullptr)
                .status()
                .message(),
            "error: IntentsAPIGroup cannot be set to empty string");
}

// Retries run one at a time: a request arriving while one runs is dropped,
// an invalid one is refused, and a retry that keeps failing gives up after
// its duration.
TEST(RetryDispatcherTest, OneRetryAtATime) {
  setenv("POD_NAMESPACE", "ns", 1);
  platform::log_::testing::LogCapture log;
  auto cfg = config::New();
  cfg->extension_config->auth_config =
      std::make_shared<extension_framework::pkg::auth::AuthConfig>();
  cfg->intents_api_group = "intents.qalm.example";
  kube::ClientConfig rest;
  rest.host = "https://127.0.0.1:1";  // nothing answers: every reconcile fails
  auto opts = TestOptions();
  opts.retry_initial_interval = 20ms;
  auto a = Agent::New(platform::Context::Background(), log.logger(), cfg, rest, nullptr, nullptr,
                      nullptr, opts);
  ASSERT_TRUE(a.ok()) << a.status().message();
  auto agent = *a;
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return agent->Run(ctx); });
  auto logged = [&](const std::string& msg) {
    return Eventually([&] { return !log.WithMessage(msg).empty(); }, 10s);
  };
  agent->TriggerReconcile({"", "nameless"}, 0s, 0s);
  EXPECT_TRUE(
      logged("reconcile-retry: invalid reconcile retry request {Namespace: Name:nameless}"));
  agent->TriggerReconcile({"ns", "a"}, 1500ms, 100ms);
  EXPECT_TRUE(
      logged("reconcile-retry: start expBackoff with duration 1.5s and interval 100ms for req "
             "{Namespace:ns Name:a}"));
  agent->TriggerReconcile({"ns", "b"}, 1500ms, 100ms);
  EXPECT_TRUE(logged("reconcile-retry: concurrent request {Namespace:ns Name:b} is ignored"));
  EXPECT_TRUE(Eventually(
      [&] {
        return log.Text().find("reconcile-retry: could not finish due to error") !=
               std::string::npos;
      },
      10s));
  EXPECT_EQ(log.Text().find("expBackoff with duration 1.5s and interval 100ms for req "
                            "{Namespace:ns Name:b}"),
            std::string::npos);
  cancel();
  EXPECT_EQ(run.wait_for(10s), std::future_status::ready);
  agent->Close();
  unsetenv("POD_NAMESPACE");
}

}  // namespace
}  // namespace agent::pkg::sync_agent::agent
