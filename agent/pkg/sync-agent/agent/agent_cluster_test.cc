// The sync agent against a real API server and the local control plane:
// what reaches the ingest service, what never does, outages, and a closed
// agent.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "agent/pkg/sync-agent/agent/agent.h"
#include "extension-framework/pkg/auth/auth.h"
#include "extension-framework/pkg/pelagon/pelagon.h"
#include "extension-framework/pkg/pelagon/testing/fake_reader.h"
#include "platform/kube/config.h"
#include "platform/manager/manager.h"
#include "platform/manager/scheme.h"
#include "test/cluster/fixture.h"
#include "test/controlplane/certs.h"
#include "test/controlplane/server.h"

namespace agent::pkg::sync_agent::agent {
namespace {

namespace kube = platform::kube;
namespace pelagon = extension_framework::pkg::pelagon;
namespace ingest = observer::ingest;
using kube::Json;
using namespace std::chrono_literals;

const kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
const kube::GroupVersionResource kSecrets{"", "v1", "secrets"};
const kube::GroupVersionResource kSyncConfigs{"intents.qalm.example", "v1alpha1",
                                              "syncconfigurations"};

platform::backoff::Factory Fast(int retries) {
  platform::backoff::Policy p;
  p.initial_interval = 5ms;
  p.max_interval = 20ms;
  p.max_retries = retries;
  return platform::backoff::NewFactory(p);
}

template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

class SyncAgentTest : public test::cluster::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    ASSERT_TRUE(
        cluster().InstallCRDs({AGENT_SOURCE_DIR "/test/manifests/syncconfigurations.yaml"}).ok());
    setenv("POD_NAMESPACE", ns().c_str(), 1);
    auto rest = kube::LoadClientConfig(cluster().admin_kubeconfig_path());
    ASSERT_TRUE(rest.ok());
    rest_ = *rest;
    auto api = kube::NewClient(rest_);
    ASSERT_TRUE(api.ok());
    api_ = *api;
    auto mapper = platform::manager::NewRESTMapper(api_);
    ASSERT_TRUE(mapper.ok());
    client_ = std::make_shared<platform::manager::Client>(
        api_, *mapper,
        std::make_shared<platform::manager::Scheme>(), nullptr);

    ca_path_ = ::testing::TempDir() + "/sync_agent_test_ca.pem";
    std::ofstream(ca_path_) << ca_.root().cert_pem;
    ASSERT_TRUE(cp_.Start().ok());
    pcfg_->ServerURL = "localhost:" + std::to_string(cp_.port());
    pcfg_->ServerName = "cp";
    pcfg_->CABundle = ca_path_;
    pcfg_->ConnectTimeout = 2s;
    reader_->SetSecret("ns", "pxq-access-secret",
                       {{},
                        {{extension_framework::pkg::auth::kAccessTokenInfoKey,
                          "eyJhY2Nlc3NfdG9rZW4iOiJvbmUifQ=="}}});
    event::stream::StreamOptions so;
    so.connInitBackoffFactory = Fast(3);
    so.streamInitBackoffFactory = Fast(3);
    so.sendBackoffFactory = Fast(5);
    so.reconnectBackoffFactory = Fast(20);
    so.reconnectPauseMax = 5ms;
    so.closeTimeout = 2s;
    auto stream = event::stream::NewEventStream(
        platform::Context::Background(), platform::log_::Logger(), reader_,
        pelagon::NewPelagonContext(pcfg_, nullptr, platform::log_::Logger()),
        extension_framework::pkg::auth::NewAuthContext({"", "pxq-access-secret", "ns"},
                                                       platform::log_::Logger()),
        *pcfg_, so);
    ASSERT_TRUE(stream.ok()) << stream.status().message();
    stream_ = std::move(*stream);

    cfg_ = config::New();
    cfg_->ExtensionConfig->AuthConfig =
        std::make_shared<extension_framework::pkg::auth::AuthConfig>();
    cfg_->ExtensionConfig->AuthConfig->ClusterRid = "cluster-1";
    cfg_->IntentsAPIGroup = "intents.qalm.example";
    ASSERT_TRUE(cfg_->SetClusterResources().ok());
    AgentOptions opts;
    opts.crdReconcileDelay = 10ms;
    opts.reflector.backoff.initial_interval = 10ms;
    opts.reflector.backoff.max_interval = 50ms;
    opts.pollStopWait = 1s;
    // A short channel, so a test's outage overflows it quickly.
    opts.eventCapacity = 50;
    auto a = Agent::New(platform::Context::Background(), platform::log_::Logger(), cfg_, rest_,
                        client_, nullptr, stream_, opts);
    ASSERT_TRUE(a.ok()) << a.status().message();
    agent_ = *a;
  }
  void TearDown() override {
    StopRun();
    if (agent_) agent_->Close();
    if (stream_) stream_->Close();
    unsetenv("POD_NAMESPACE");
  }
  // Runs the agent as start-up's loop does: again after every failed run.
  void StartRun() {
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    cancelRun_ = cancel;
    run_ = std::thread([this, ctx = ctx] {
      while (!ctx.Done()) {
        if (agent_->Run(ctx).ok()) continue;
        ctx.WaitFor(50ms);
      }
    });
  }
  void StopRun() {
    if (cancelRun_) cancelRun_();
    if (run_.joinable()) run_.join();
  }
  void PutSyncConfig(const Json& spec) {
    kube::Unstructured sc(Json{{"apiVersion", "intents.qalm.example/v1alpha1"},
                               {"kind", "SyncConfiguration"},
                               {"metadata", {{"name", "sc"}}},
                               {"spec", spec}});
    ASSERT_TRUE(api_->Create(ctx_, kSyncConfigs, ns(), sc).ok());
  }
  void PutConfigMap(const std::string& name, const std::string& value) {
    kube::Unstructured cm(Json{{"apiVersion", "v1"},
                               {"kind", "ConfigMap"},
                               {"metadata", {{"name", name}}},
                               {"data", {{"k", value}}}});
    auto got = api_->Get(ctx_, kConfigMaps, ns(), name);
    if (got.ok()) {
      cm.SetResourceVersion(got->GetResourceVersion());
      ASSERT_TRUE(api_->Update(ctx_, kConfigMaps, ns(), cm).ok());
    } else {
      ASSERT_TRUE(api_->Create(ctx_, kConfigMaps, ns(), cm).ok());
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
  std::shared_ptr<platform::manager::Client> client_;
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
  platform::CancelFunc cancelRun_;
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
  // Observers first: the CRD watcher's first events then find them and
  // call for no reconcile (which, naming no SyncConfiguration, would use
  // the lists in use: empty, the data sync being off).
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
  // Observers first: the CRD watcher's first events then find them and
  // call for no reconcile (which, naming no SyncConfiguration, would use
  // the lists in use: empty, the data sync being off).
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
    ASSERT_TRUE(api_->Delete(ctx_, kConfigMaps, ns(), "c" + std::to_string(i)).ok());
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

}  // namespace
}  // namespace agent::pkg::sync_agent::agent
