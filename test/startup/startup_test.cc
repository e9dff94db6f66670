// The agent binary starts against a test cluster with the kinds it needs and
// a local control plane: it runs its manager, cleans up replaced components
// and takes the detach lock when a DetachConfig names its cluster; with one
// for its cluster it detaches for good and runs on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/context/testing/eventually.h"
#include "platform/deployment/deployment.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "test/cluster/fixture.h"
#include "test/cluster/http.h"
#include "test/cluster/promtool.h"
#include "test/startup/harness.h"

namespace test::startup {
namespace {

namespace fs = std::filesystem;
namespace intentpb = ::qalm::agent::v1alpha1::intent;
using namespace std::chrono_literals;
using platform::Context;
using platform::deployment::kAgentNamespace;
using platform::kube::Json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kDetachLockSet[] = "Set DetachLock for a valid DetachConfig";

// The API server of this binary writes an audit log (read by
// ReadsDiscoveryOnceForTheWholeAgent); the cluster starts after static
// initialisation.
const bool kAuditOn = [] { return setenv(test::cluster::kAuditEnv, "1", 1) == 0; }();

class StartupTest : public test::cluster::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    // The sync agent's controller watches SyncConfiguration.
    ASSERT_TRUE(PrepareAgentNamespace(cluster(), ns(), uid()).ok());
    dir_ = fs::temp_directory_path() / ("agent-startup-" + std::to_string(getpid()) + "-" + ns());
    fs::create_directories(dir_ / "home");
    ASSERT_TRUE(cp_.Start(dir_).ok());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string uid() const { return "uid-" + ns(); }

  // Starts the agent and waits until its metrics endpoint answers.
  void StartAgent(AgentProcess& agent) {
    int port = FreePort();
    ASSERT_TRUE(agent
                    .Start(AgentArgs(cluster(), cp_.address(), cp_.ca_path(), port),
                           AgentEnv(ns(), dir_ / "home"), dir_)
                    .ok());
    ASSERT_TRUE(WaitForMetrics(port, std::chrono::seconds(60))) << agent.Out() << agent.Err();
    EXPECT_FALSE(agent.Wait(std::chrono::milliseconds(0)).has_value()) << "the agent ended";
  }

  void CreateDetachConfig(const std::string& name, const std::string& cluster_uid) {
    ASSERT_TRUE(
        CreateObject(cluster(),
                     "/apis/intents.qalm.example/v1alpha1/namespaces/" + ns() + "/detachconfigs",
                     R"({"apiVersion":"intents.qalm.example/v1alpha1","kind":"DetachConfig",)"
                     R"("metadata":{"name":")" +
                         name + R"("},"spec":{"clusterUID":")" + cluster_uid + R"("}})")
            .ok());
  }

  fs::path dir_;
  LocalControlPlane cp_;
};

TEST_F(StartupTest, ReachesARunningManagerAfterCleaningUpReplacedComponents) {
  ASSERT_TRUE(CreateReplacedComponent(cluster()).ok());
  AgentProcess agent;
  StartAgent(agent);
  auto exists = Exists(cluster(), ReplacedComponentPath());
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(*exists) << agent.Out();
  EXPECT_THAT(agent.Out(), HasSubstr("Completed cleanup of deprecated resources"));
  EXPECT_THAT(agent.Out(), Not(HasSubstr(kDetachLockSet)));
}

// With the API server named "localhost" where that is ::1 first and the
// server listens on 127.0.0.1 alone, as on a dual-stack host, the agent
// starts and runs: its watches and lists reach the address that answers.
TEST_F(StartupTest, StartsWhereTheServersNameHasADeadAddressFirst) {
  const fs::path hosts = dir_ / "hosts";
  std::ofstream(hosts) << "::1 localhost\n127.0.0.1 localhost\n";
  std::ifstream in(cluster().admin_kubeconfig_path());
  std::string kubeconfig((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string address = "https://127.0.0.1:";
  const size_t at = kubeconfig.find(address);
  ASSERT_NE(at, std::string::npos) << kubeconfig;
  kubeconfig.replace(at, address.size(), "https://localhost:");
  const fs::path kubeconfig_path = dir_ / "kubeconfig";
  std::ofstream(kubeconfig_path) << kubeconfig;
  AgentProcess agent;
  const int port = FreePort();
  ASSERT_TRUE(agent
                  .StartWithHosts(AgentArgs(kubeconfig_path, cp_.address(), cp_.ca_path(), port),
                                  AgentEnv(ns(), dir_ / "home"), dir_, hosts)
                  .ok());
  ASSERT_TRUE(WaitForMetrics(port, 60s)) << agent.Out() << agent.Err();
  EXPECT_FALSE(agent.Wait(0ms).has_value()) << "the agent ended\n" << agent.Out() << agent.Err();
}

// The agent's /metrics as a scrape reads it: the build's info series, each
// controller's and work queue's series from the start, the lease held, the
// API requests and the process, all of which promtool accepts.
TEST_F(StartupTest, MetricsEndpointHoldsTheManagersOwnFamilies) {
  AgentProcess agent;
  const int port = FreePort();
  auto args = AgentArgs(cluster(), cp_.address(), cp_.ca_path(), port);
  args.push_back("--enable-leader-election");
  ASSERT_TRUE(agent.Start(args, AgentEnv(ns(), dir_ / "home"), dir_).ok());
  ASSERT_TRUE(WaitForMetrics(port, 60s)) << agent.Out() << agent.Err();
  test::cluster::HttpClient http("http://127.0.0.1:" + std::to_string(port), {});
  std::string text;
  ASSERT_TRUE(platform::testing::Eventually(
      [&] {
        auto r = http.Do("GET", "/metrics");
        text = r.ok() ? r->body : "";
        return text.find("leader_election_master_status{name=\"agent.qalm.example\"} 1") !=
               std::string::npos;
      },
      60s))
      << text << agent.Out();
  for (const char* c :
       {"intent-controller", "remote-resource-controller", "managed-secret-controller",
        "detachconfig", "customresourcedefinition", "sync-agent"}) {
    const std::string controller = std::string("{controller=\"") + c + "\"}";
    EXPECT_THAT(text, HasSubstr("controller_runtime_reconcile_errors_total" + controller));
    EXPECT_THAT(text, HasSubstr("controller_runtime_max_concurrent_reconciles" + controller));
    EXPECT_THAT(text, HasSubstr(std::string("workqueue_depth{controller=\"") + c + "\",name=\"" +
                                c + "\"}"));
  }
  EXPECT_THAT(text, HasSubstr("controller_runtime_max_concurrent_reconciles{controller=\"remote-"
                              "resource-controller\"} 10"));
  for (const char* family :
       {"agent_build_info{version=\"", "rest_client_requests_total{code=\"200\",host=\"",
        "rest_client_request_duration_seconds_bucket{host=\"", "\",verb=\"GET\",le=\"",
        "process_cpu_seconds_total ", "process_resident_memory_bytes ",
        "process_virtual_memory_bytes ", "process_open_fds ", "process_max_fds ",
        "process_start_time_seconds "}) {
    EXPECT_THAT(text, HasSubstr(family));
  }
  // The limit counter's name is the one the control plane's side reads,
  // without the suffix counters have today; its series are there from the
  // start, so the lint sees it.
  platform::Status checked = test::cluster::PromtoolCheckMetrics(
      text, {"cluster_limit_status counter metrics should have \"_total\" suffix"});
  EXPECT_TRUE(checked.ok()) << checked.message() << "\n" << text;
}

// Every part of the agent reads discovery through one snapshot, from the
// aggregated document (/api and /apis) that this server serves; once each
// part read it on its own, one request per group-version each time.
TEST_F(StartupTest, ReadsDiscoveryOnceForTheWholeAgent) {
  ASSERT_TRUE(kAuditOn);
  auto user = cluster().MintUser("agent-" + ns(), {"system:masters"});
  ASSERT_TRUE(user.ok()) << user.status().message();
  AgentProcess agent;
  int port = FreePort();
  ASSERT_TRUE(agent
                  .Start(AgentArgs(user->kubeconfig_path, cp_.address(), cp_.ca_path(), port),
                         AgentEnv(ns(), dir_ / "home"), dir_)
                  .ok());
  ASSERT_TRUE(WaitForMetrics(port, 60s)) << agent.Out() << agent.Err();
  ASSERT_TRUE(cp_.server().WaitForWatchStreams(1, 60s)) << agent.Out();
  agent.Kill();
  int documents = 0, per_group = 0;
  for (const auto& r : AuditedRequests(cluster().audit_log_path(), user->name)) {
    if (r.resource) continue;
    if (r.path == "/api" || r.path == "/apis") {
      ++documents;
    } else if (r.path.starts_with("/api/") || r.path.starts_with("/apis/")) {
      ++per_group;
    }
  }
  EXPECT_EQ(per_group, 0);
  // Read once; a lookup that misses may read it again.
  EXPECT_GE(documents, 2);
  EXPECT_LE(documents, 4);
}

// In a Pod the agent is PID 1 of its PID namespace, where the kernel drops
// a signal the process has no handler for. A stop must end it at once with
// 128 + the signal and no last line, while it runs and during start-up (here
// held in the control-plane dial by a port that never answers).
TEST_F(StartupTest, StopSignalsEndThePidNamespaceInitAtOnce) {
  // Far below the grace period a Pod gets; the signal itself takes
  // milliseconds.
  constexpr auto kBound = 3s;
  struct Case {
    std::string name;
    int sig;
    bool running;
  };
  const Case cases[] = {
      {"SIGTERM while running", SIGTERM, true},
      {"SIGINT while running", SIGINT, true},
      {"SIGTERM during start-up", SIGTERM, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentProcess agent;
    const int port = FreePort();
    TakenPort silent;
    ASSERT_GT(silent.port(), 0);
    const std::string cp = c.running ? cp_.address() : "127.0.0.1:" + std::to_string(silent.port());
    auto args = AgentArgs(cluster(), cp, cp_.ca_path(), port);
    args.push_back("--connect-timeout=300s");
    ASSERT_TRUE(agent.StartAsPidNamespaceInit(args, AgentEnv(ns(), dir_ / "home"), dir_).ok());
    if (c.running) {
      ASSERT_TRUE(WaitForMetrics(port, 60s)) << agent.Out() << agent.Err();
    } else {
      // The handler is in place from the first step of start-up on.
      ASSERT_TRUE(platform::testing::Eventually([&] { return agent.Catches(c.sig); }, 30s))
          << agent.Out() << agent.Err();
    }
    const pid_t pid = agent.AgentPid();
    ASSERT_GT(pid, 0);
    ASSERT_FALSE(agent.Wait(0ms).has_value()) << "the agent ended early: " << agent.Out();
    ASSERT_EQ(kill(pid, c.sig), 0);
    const std::optional<int> status = agent.Wait(kBound);
    ASSERT_TRUE(status.has_value()) << "the agent runs on after the signal";
    EXPECT_EQ(*status, 128 + c.sig) << agent.Out() << agent.Err();
    EXPECT_THAT(agent.Out(), Not(HasSubstr("run failed")));
  }
}

TEST_F(StartupTest, DetachConfigOfAnotherClusterLeavesTheLockAlone) {
  CreateDetachConfig("other", "uid-of-another-cluster");
  AgentProcess agent;
  StartAgent(agent);
  EXPECT_THAT(agent.Out(), Not(HasSubstr(kDetachLockSet)));
}

TEST_F(StartupTest, DetachConfigOfThisClusterSetsTheLockOnce) {
  CreateDetachConfig("first", uid());
  CreateDetachConfig("second", uid());
  AgentProcess agent;
  StartAgent(agent);
  std::string out = agent.Out();
  size_t first = out.find(kDetachLockSet);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(kDetachLockSet, first + 1), std::string::npos) << out;
}

// The objects of the agent's namespace that only the package-mode clean-up
// deletes: a former updater workload (start-up list), its service account
// and those of the two switchable extensions (upgrader list).
std::string Deployments() {
  return std::string("/apis/apps/v1/namespaces/") + kAgentNamespace + "/deployments";
}
std::string ServiceAccounts() {
  return std::string("/api/v1/namespaces/") + kAgentNamespace + "/serviceaccounts";
}

void CreatePackageModeObjects(test::cluster::TestCluster& cluster) {
  ASSERT_TRUE(CreateReplacedComponent(cluster).ok());
  ASSERT_TRUE(CreateObject(cluster, Deployments(),
                           R"({"apiVersion":"apps/v1","kind":"Deployment",)"
                           R"("metadata":{"name":"agent-updater"},"spec":{)"
                           R"("selector":{"matchLabels":{"app":"agent-updater"}},)"
                           R"("template":{"metadata":{"labels":{"app":"agent-updater"}},)"
                           R"("spec":{"containers":[{"name":"updater","image":"updater"}]}}}})")
                  .ok());
  for (const char* name : {"agent-updater", "data-protection", "policy-sync"}) {
    ASSERT_TRUE(CreateObject(cluster, ServiceAccounts(),
                             std::string(R"({"apiVersion":"v1","kind":"ServiceAccount",)") +
                                 R"("metadata":{"name":")" + name + R"("}})")
                    .ok());
  }
}

TEST_F(StartupTest, PackageModeAndItsExtensionSwitchesChooseWhatIsCleanedUp) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    bool package;
    bool data_protection_kept;
    bool policy_kept;
  };
  const Case cases[] = {
      {"package mode, data protection on, policy unset",
       {"RUN_MODE=package", "DATA_PROTECTION_EXTENSION_ENABLED=true"},
       true,
       true,
       false},
      {"package mode, policy on, data protection not exactly true",
       {"RUN_MODE=package", "DATA_PROTECTION_EXTENSION_ENABLED=TRUE",
        "POLICY_EXTENSION_ENABLED=true"},
       true,
       false,
       true},
      {"not package mode: other case",
       {"RUN_MODE=Package", "DATA_PROTECTION_EXTENSION_ENABLED=false"},
       false,
       true,
       true},
      {"not package mode: leading blank", {"RUN_MODE= package"}, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreatePackageModeObjects(cluster());
    std::vector<std::string> env = AgentEnv(ns(), dir_ / "home");
    env.insert(env.end(), c.env.begin(), c.env.end());
    AgentProcess agent;
    int port = FreePort();
    ASSERT_TRUE(
        agent.Start(AgentArgs(cluster(), cp_.address(), cp_.ca_path(), port), env, dir_).ok());
    ASSERT_TRUE(WaitForMetrics(port, std::chrono::seconds(60))) << agent.Out() << agent.Err();
    // The upgrader's clean-up runs once the replica is elected.
    platform::testing::Eventually(
        [&] { return agent.Out().find("Agent upgrade steps completed") != std::string::npos; },
        std::chrono::seconds(60));
    ASSERT_THAT(agent.Out(), HasSubstr("Agent upgrade steps completed"));
    EXPECT_FALSE(agent.Wait(std::chrono::milliseconds(0)).has_value()) << "the agent ended";
    agent.Kill();

    auto kept = [&](const std::string& path) {
      auto exists = Exists(cluster(), path);
      EXPECT_TRUE(exists.ok()) << path;
      return exists.ok() && *exists;
    };
    EXPECT_FALSE(kept(ReplacedComponentPath())) << "the start-up clean-up runs in every mode";
    EXPECT_EQ(kept(Deployments() + "/agent-updater"), !c.package);
    EXPECT_EQ(kept(ServiceAccounts() + "/agent-updater"), !c.package);
    EXPECT_EQ(kept(ServiceAccounts() + "/data-protection"), c.data_protection_kept);
    EXPECT_EQ(kept(ServiceAccounts() + "/policy-sync"), c.policy_kept);
  }
}

TEST_F(StartupTest, ProfilingFlagAddsTheProfilingServer) {
  // "enabled" in the feature-flag config map's binaryData, base64 as the API
  // carries it.
  ASSERT_TRUE(
      CreateObject(cluster(), "/api/v1/namespaces/" + ns() + "/configmaps",
                   R"({"apiVersion":"v1","kind":"ConfigMap",)"
                   R"("metadata":{"name":"pxq-feature-flags"},)"
                   R"("binaryData":{"pxq.extension-flag.agent.enable-pprof":"ZW5hYmxlZA=="}})")
          .ok());
  AgentProcess agent;
  StartAgent(agent);
  EXPECT_THAT(agent.Out(), HasSubstr("enabled pprof endpoint"));
}

TEST_F(StartupTest, ProfilingStaysOffWithoutTheFlag) {
  AgentProcess agent;
  StartAgent(agent);
  EXPECT_THAT(agent.Out(), Not(HasSubstr("enabled pprof endpoint")));
}

// The shared poll, with a bound fit for a starting agent.
bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 60s) {
  return platform::testing::Eventually(f, limit);
}

// A DetachConfig for the agent's own cluster: the managed Secrets are
// decoupled, the agent's entry becomes Succeeded, no further action runs,
// the process runs on, and a restart locks again at once.
class DetachProcessTest : public StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    auto config = platform::kube::LoadKubeconfigFile(cluster().admin_kubeconfig_path());
    ASSERT_TRUE(config.ok());
    auto api = platform::kube::NewClient(*config);
    ASSERT_TRUE(api.ok());
    api_ = *api;
  }

  // Puts a Create action for the config map `name`.
  void PutAction(const std::string& id, const std::string& name) {
    intentpb::Intent in;
    in.mutable_full_name()->set_name(id);
    in.mutable_full_name()->set_intent_type("RemoteResourceAction");
    in.mutable_spec()->mutable_body()->set_raw(
        R"({"apiVersion":"intents.qalm.example/v1alpha1","kind":"RemoteResourceAction",)"
        R"("metadata":{"name":")" +
        id +
        R"("},"spec":{"type":"Create","resource":{"apiVersion":"v1","kind":"ConfigMap",)"
        R"("metadata":{"namespace":")" +
        ns() + R"(","name":")" + name + R"("}}}})");
    cp_.server().PutIntent(in);
  }
  bool Applied(const std::string& id) {
    auto in = cp_.server().GetIntent(id);
    return in && in->status().phase() == intentpb::APPLIED;
  }
  std::string AgentStatus() {
    auto dc = api_->Get(Context::Background(),
                        {"intents.qalm.example", "v1alpha1", "detachconfigs"}, ns(), "detach");
    if (!dc.ok()) return "";
    const Json* entries = dc->Field({"status", "extensionStatus"});
    if (entries == nullptr || !entries->is_array()) return "";
    for (const auto& e : *entries) {
      if (e.value("name", "") == "agent") return e.value("status", "");
    }
    return "";
  }

  std::shared_ptr<platform::kube::Client> api_;
};

TEST_F(DetachProcessTest, DetachesForGoodAndKeepsRunning) {
  AgentProcess agent;
  StartAgent(agent);
  // A Secret the agent manages, written for its intent.
  {
    intentpb::Intent in;
    in.mutable_full_name()->set_name(ns() + "/managed");
    in.mutable_full_name()->set_intent_type("ManagedSecret");
    in.mutable_spec()->mutable_body()->set_raw(
        R"({"apiVersion":"intents.qalm.example/v1alpha1","kind":"ManagedSecret",)"
        R"("metadata":{"name":"managed","namespace":")" +
        ns() + R"("},"spec":{"secret":{"metadata":{"name":"managed"},"stringData":{"k":"v"}}}})");
    cp_.server().PutIntent(in);
  }
  ASSERT_TRUE(Eventually([&] { return Applied(ns() + "/managed"); })) << agent.Out();
  {
    auto secret = api_->Get(Context::Background(), {"", "v1", "secrets"}, ns(), "managed");
    ASSERT_TRUE(secret.ok());
    EXPECT_EQ(secret->GetAnnotations()["cluster-uid"], uid());
  }
  PutAction("before", "cm-before");
  ASSERT_TRUE(Eventually([&] { return Applied("before"); })) << agent.Out();

  ASSERT_TRUE(
      CreateObject(cluster(),
                   "/apis/intents.qalm.example/v1alpha1/namespaces/" + ns() + "/detachconfigs",
                   R"({"apiVersion":"intents.qalm.example/v1alpha1","kind":"DetachConfig",)"
                   R"("metadata":{"name":"detach"},"spec":{"clusterUID":")" +
                       uid() + R"(","extensions":[{"name":"agent"}]}})")
          .ok());
  ASSERT_TRUE(Eventually([&] { return AgentStatus() == "Succeeded"; })) << agent.Out();
  auto secret = api_->Get(Context::Background(), {"", "v1", "secrets"}, ns(), "managed");
  ASSERT_TRUE(secret.ok());
  EXPECT_TRUE(secret->GetLabels().empty());
  EXPECT_TRUE(secret->GetAnnotations().empty());

  PutAction("after", "cm-after");
  // Its reconcile meets the lock and leaves it.
  EXPECT_TRUE(Eventually([&] {
    std::istringstream lines(agent.Out());
    for (std::string line; std::getline(lines, line);) {
      Json r = Json::parse(line, nullptr, false);
      if (r.is_object() &&
          r.value("msg", "") == "cluster is being detached, blocking the controller" &&
          r.value("intentID", "") == "after") {
        return true;
      }
    }
    return false;
  })) << agent.Out();
  EXPECT_FALSE(Applied("after"));
  EXPECT_FALSE(agent.Wait(0ms).has_value()) << "the agent runs on";
  EXPECT_THAT(agent.Out(), HasSubstr("cluster is being detached, blocking the controller"));
  agent.Kill();

  AgentProcess again;
  StartAgent(again);
  EXPECT_TRUE(Eventually([&] {
    return again.Out().find("Set DetachLock for a valid DetachConfig") != std::string::npos;
  }));
  EXPECT_TRUE(Eventually([&] {
    return again.Out().find("cluster is being detached, blocking the controller") !=
           std::string::npos;
  })) << again.Out();
  EXPECT_FALSE(Applied("after"));
  auto cm = api_->Get(Context::Background(), {"", "v1", "configmaps"}, ns(), "cm-after");
  EXPECT_FALSE(cm.ok()) << "the action never ran";
}

}  // namespace
}  // namespace test::startup

namespace test::startup {
namespace {

TEST_F(StartupTest, ZeroRunIntervalIsRefused) {
  AgentProcess agent;
  auto args = AgentArgs(cluster(), cp_.address(), cp_.ca_path(), FreePort());
  args.push_back("--run-interval=0s");
  ASSERT_TRUE(agent.Start(args, AgentEnv(ns(), dir_ / "home"), dir_).ok());
  auto code = agent.Wait(60s);
  ASSERT_TRUE(code.has_value()) << agent.Out();
  EXPECT_EQ(*code, 2);
  EXPECT_THAT(agent.Out() + agent.Err(), HasSubstr("run-interval must be greater than zero"));
}

// The health extension runs in the process: the Agent shows the cluster's
// health and the control plane receives the cluster object every cycle.
TEST_F(StartupTest, HealthReachesTheAgentAndTheControlPlane) {
  ASSERT_TRUE(cluster().InstallCRDs({AGENT_SOURCE_DIR "/deploy-crds/10-agents.yaml"}).ok());
  ASSERT_TRUE(CreateObject(cluster(),
                           "/apis/clusters.qalm.example/v1alpha1/namespaces/" + ns() + "/agents",
                           R"({"apiVersion":"clusters.qalm.example/v1alpha1","kind":"Agent",)"
                           R"("metadata":{"name":"cluster-agent"}})")
                  .ok());
  AgentProcess agent;
  int port = FreePort();
  auto args = AgentArgs(cluster(), cp_.address(), cp_.ca_path(), port);
  args.push_back("--run-interval=1s");
  args.push_back("--feature-flag-namespace=" + ns());
  ASSERT_TRUE(agent.Start(args, AgentEnv(ns(), dir_ / "home"), dir_).ok());
  auto clusters = [&] {
    size_t n = 0;
    for (const auto& e : cp_.server().Events()) {
      if (e.event().resource_type().resource() == "aggregatedclusters") ++n;
    }
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return clusters() >= 2; }, 90s)) << agent.Out();
  auto config = platform::kube::LoadKubeconfigFile(cluster().admin_kubeconfig_path());
  ASSERT_TRUE(config.ok());
  auto api = platform::kube::NewClient(*config);
  ASSERT_TRUE(api.ok());
  auto got = (*api)->Get(platform::Context::Background(),
                         {"clusters.qalm.example", "v1alpha1", "agents"}, ns(), "cluster-agent");
  ASSERT_TRUE(got.ok());
  const auto* ts = got->Field({"status", "clusterHealth", "timestamp", "seconds"});
  EXPECT_NE(ts, nullptr) << got->ToJSON() << agent.Out() << agent.Err();
}

// A handle started again, with or without a Kill() between, leaves no earlier
// run behind: a table of cases restarting one handle leaked every run but the
// first into the next tests.
TEST(AgentProcessTest, StartingAgainLeavesNoEarlierRunBehind) {
  // A process that runs until killed stands in for the agent.
  ASSERT_EQ(setenv(kAgentBinaryEnv, "/bin/sleep", 1), 0);
  const fs::path dir = fs::temp_directory_path() / ("agent-process-" + std::to_string(getpid()));
  fs::create_directories(dir);
  for (const bool kill_between : {true, false}) {
    SCOPED_TRACE(kill_between ? "killed between" : "started over a running one");
    std::vector<pid_t> pids;
    {
      AgentProcess agent;
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(agent.Start({"600"}, {}, dir).ok());
        pids.push_back(agent.pid());
        if (kill_between) agent.Kill();
      }
      agent.Kill();
      for (const pid_t pid : pids) EXPECT_NE(kill(pid, 0), 0) << "run " << pid << " still runs";
    }
  }
  unsetenv(kAgentBinaryEnv);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace test::startup
