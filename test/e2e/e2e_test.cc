// The built agent as its own process under the service account of deploy/
// (a token from the API server's token request, never an administrator),
// against the real API server and the local control plane, checked from
// outside: a right the manifests lack fails here. Intervals are shortened
// with the agent's options. Every test reads every log line each agent
// wrote at trace level for the secrets it handled.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "extension-framework/pkg/pelagon/testing/net.h"
#include "platform/context/testing/eventually.h"
#include "platform/deployment/deployment.h"
#include "platform/kube/base64.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "test/cluster/cluster.h"
#include "test/e2e/manifests.h"
#include "test/proxies/proxies.h"
#include "test/startup/harness.h"

namespace test::e2e {
namespace {

namespace fs = std::filesystem;
namespace intentpb = ::qalm::agent::v1alpha1::intent;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::Context;
using platform::deployment::kAgentNamespace;
using platform::kube::Base64Encode;
using test::startup::AgentProcess;
using test::startup::LocalControlPlane;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kClusterUID[] = "e2e-cluster-uid";
constexpr char kIntentsGroup[] = "intents.qalm.example";
constexpr char kOverlayAnnotation[] = "qalm.example/managedsecret-overlay";
constexpr char kDetachLocked[] = "cluster is being detached, blocking the controller";
constexpr char kProxySecret[] = "pxq-proxy-secret";
// How often an agent tries to take or renew its lease: the manager's
// default, which no option of the agent changes.
constexpr auto kLeaseRetryPeriod = 2s;

std::string AgentPath(const std::string& rest) {
  return std::string("/api/v1/namespaces/") + kAgentNamespace + "/" + rest;
}
// The Lease the elected agents contend for.
std::string LeasePath() {
  return std::string("/apis/coordination.k8s.io/v1/namespaces/") + kAgentNamespace +
         "/leases/agent.qalm.example";
}

// The shared poll, with a bound fit for a deployed agent.
bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 60s) {
  return platform::testing::Eventually(f, limit);
}

// Resident memory of `pid` in KiB, 0 when unknown.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The "time" of a JSON log line in seconds since the epoch, -2 without one.
time_t LineTime(const std::string& line) {
  json j = json::parse(line, nullptr, false);
  if (!j.is_object() || !j.contains("time") || !j["time"].is_string()) return -2;
  std::tm tm{};
  if (strptime(j["time"].get<std::string>().c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) {
    return -2;
  }
  return timegm(&tm);
}

// What the whole binary shares: the CRDs, deploy/ and the opt-in
// remote-actions grant applied for real (the
// Deployment is stored but nothing runs it: there is no kubelet), the stack
// configuration naming the cluster and the Agent resource the health
// extension writes into (that of deploy-crds/objects/).
void SetUpClusterOnce(test::cluster::TestCluster& cluster) {
  static bool done = false;
  if (done) return;
  std::vector<std::string> crds;
  for (const char* dir : {AGENT_SOURCE_DIR "/deploy-crds", AGENT_SOURCE_DIR "/test/manifests"}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() == ".yaml") crds.push_back(e.path().string());
    }
  }
  ASSERT_TRUE(cluster.InstallCRDs(crds).ok());
  // The remote actions' tests mint tokens: the opt-in grant too. The Agent
  // resource is the installation's.
  for (const char* dir : {AGENT_SOURCE_DIR "/deploy", AGENT_SOURCE_DIR "/deploy-remote-actions",
                          AGENT_SOURCE_DIR "/deploy-crds/objects"}) {
    auto docs = LoadManifests(dir);
    ASSERT_TRUE(docs.ok()) << docs.status().message();
    auto applied = ApplyManifests(cluster, *docs, /*dry_run=*/false);
    ASSERT_TRUE(applied.ok()) << applied.message();
  }
  ASSERT_TRUE(test::startup::CreateStackConfig(cluster, kAgentNamespace, kClusterUID).ok());
  done = true;
}

class AgentE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cluster = test::cluster::TestCluster::Get();
    ASSERT_TRUE(cluster.ok()) << cluster.status().message();
    cluster_ = *cluster;
    ASSERT_NO_FATAL_FAILURE(SetUpClusterOnce(*cluster_));
    auto ns = cluster_->CreateNamespace("e2e-");
    ASSERT_TRUE(ns.ok());
    ns_ = *ns;
    dir_ = fs::temp_directory_path() / ("agent-e2e-" + std::to_string(getpid()) + "-" + ns_);
    fs::create_directories(dir_ / "home");
    ASSERT_TRUE(cp_.Start(dir_).ok());
    auto config = platform::kube::LoadKubeconfigFile(cluster_->admin_kubeconfig_path());
    ASSERT_TRUE(config.ok());
    auto api = platform::kube::NewClient(*config);
    ASSERT_TRUE(api.ok());
    api_ = *api;
    server_ = cp_.address();
    // A killed agent keeps its lease until it runs out; the next one need
    // not wait for that.
    (void)cluster_->AdminClient().Do("DELETE", LeasePath());
    seeds_ = {"e2e-access-token-" + ns_, "e2e-rotated-token-" + ns_,
              "e2e-managed-" + ns_ + "-v4lue"};
    ASSERT_NO_FATAL_FAILURE(PutAccessSecret(seeds_[0]));
    auto token = RequestToken(*cluster_, kAgentNamespace, kServiceAccount);
    ASSERT_TRUE(token.ok()) << token.status().message();
    seeds_.push_back(*token);
    ASSERT_TRUE(WriteTokenKubeconfig(*cluster_, (dir_ / "kubeconfig").string(), *token).ok());
  }

  void TearDown() override {
    agent_.Kill();
    peer_.Kill();
    if (HasFailure()) {
      std::fprintf(stderr, "agent output kept in %s\n", dir_.c_str());
    } else {
      fs::remove_all(dir_);
    }
    if (cluster_ != nullptr && !ns_.empty()) {
      // Left behind, a DetachConfig would lock the next agent at start-up
      // and a SyncConfiguration would sync for it.
      (void)cluster_->AdminClient().Do(
          "DELETE", std::string("/apis/intents.qalm.example/v1alpha1/namespaces/") +
                        kAgentNamespace + "/syncconfigurations/e2e-sync");
      (void)cluster_->AdminClient().Do("DELETE", "/apis/intents.qalm.example/v1alpha1/namespaces/" +
                                                     ns_ + "/detachconfigs/detach");
      // Every later agent would dial through it.
      (void)cluster_->AdminClient().Do("DELETE", AgentPath(std::string("secrets/") + kProxySecret));
    }
  }

  // Creates or replaces the Secret `name` of the agent's namespace with
  // `data` (plain values).
  void PutAgentSecret(const std::string& name, const std::map<std::string, std::string>& data) {
    json encoded = json::object();
    for (const auto& [k, v] : data) encoded[k] = Base64Encode(v);
    json secret{{"apiVersion", "v1"},
                {"kind", "Secret"},
                {"metadata", {{"name", name}, {"namespace", kAgentNamespace}}},
                {"data", encoded}};
    auto resp = cluster_->AdminClient().Do("PUT", AgentPath("secrets/" + name), secret.dump());
    ASSERT_TRUE(resp.ok());
    if (resp->status == 404) {
      resp = cluster_->AdminClient().Do("POST", AgentPath("secrets"), secret.dump());
      ASSERT_TRUE(resp.ok());
    }
    ASSERT_TRUE(resp->status == 200 || resp->status == 201) << resp->body;
  }
  // The access secret holds base64 of the token record.
  void PutAccessSecret(const std::string& token) {
    PutAgentSecret("pxq-access-secret",
                   {{"access_token_info", Base64Encode(json{{"access_token", token}}.dump())}});
  }

  void StartAgent(bool leader_election = true) { Launch(agent_, dir_, leader_election); }
  // Starts `agent` with its output and home in `dir`, dialling server_.
  void Launch(AgentProcess& agent, const fs::path& dir, bool leader_election) {
    fs::create_directories(dir / "home");
    int port = test::startup::FreePort();
    auto args =
        test::startup::AgentArgs((dir_ / "kubeconfig").string(), server_, cp_.ca_path(), port);
    for (const char* a : {"--log-level=trace", "--run-interval=1s"}) args.push_back(a);
    if (leader_election) args.push_back("--enable-leader-election");
    args.push_back(std::string("--unsafe-log-payloads=") + (unsafe_payloads_ ? "true" : "false"));
    auto env = test::startup::AgentEnv(kAgentNamespace, dir / "home");
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    ASSERT_TRUE(agent.Start(args, env, dir).ok());
    // Up once the metrics endpoint answers; an agent that ended fails at once.
    auto end = std::chrono::steady_clock::now() + 90s;
    while (!test::startup::WaitForMetrics(port, 1s)) {
      ASSERT_FALSE(Ended(agent)) << LogsOf(agent);
      ASSERT_LT(std::chrono::steady_clock::now(), end) << LogsOf(agent);
    }
    ASSERT_FALSE(Ended(agent)) << LogsOf(agent);
  }

  bool Ended() { return Ended(agent_); }
  static bool Ended(AgentProcess& agent) { return agent.Wait(0ms).has_value(); }
  // What every agent of the test wrote.
  std::string Logs() const { return LogsOf(agent_) + LogsOf(peer_); }
  static std::string LogsOf(const AgentProcess& agent) { return agent.Out() + agent.Err(); }
  // The JSON log records of `agent` with the message `msg` and every field
  // of `fields`.
  static std::vector<json> Records(const AgentProcess& agent, const std::string& msg,
                                   const json& fields = json::object()) {
    std::vector<json> out;
    std::istringstream lines(LogsOf(agent));
    for (std::string line; std::getline(lines, line);) {
      json r = json::parse(line, nullptr, false);
      if (!r.is_object() || r.value("msg", "") != msg) continue;
      bool all = true;
      for (const auto& [k, v] : fields.items()) all = all && r.contains(k) && r[k] == v;
      if (all) out.push_back(std::move(r));
    }
    return out;
  }
  // The agent's Lease's spec, null while there is none.
  json LeaseSpec() {
    auto resp = cluster_->AdminClient().Do("GET", LeasePath());
    if (!resp.ok() || resp->status != 200) return nullptr;
    json lease = json::parse(resp->body, nullptr, false);
    return lease.is_object() && lease.contains("spec") ? lease["spec"] : json(nullptr);
  }
  std::string LeaseHolder() {
    json spec = LeaseSpec();
    return spec.is_object() ? spec.value("holderIdentity", std::string()) : "";
  }

  void PutIntent(const std::string& id, const std::string& type, const json& body,
                 const std::map<std::string, std::string>& annotations = {}) {
    intentpb::Intent in;
    in.mutable_full_name()->set_name(id);
    in.mutable_full_name()->set_intent_type(type);
    in.mutable_spec()->mutable_body()->set_raw(body.dump());
    for (const auto& [k, v] : annotations) (*in.mutable_meta()->mutable_annotations())[k] = v;
    cp_.server().PutIntent(in);
  }
  // A ManagedSecret intent "<ns>/<name>" for the Secret `name` of the test
  // namespace with `field` ("data" or "stringData") set to `values`.
  void PutManagedSecret(const std::string& name, const std::string& field, const json& values,
                        const std::map<std::string, std::string>& annotations = {}) {
    PutIntent(ns_ + "/" + name, "ManagedSecret",
              {{"apiVersion", std::string(kIntentsGroup) + "/v1alpha1"},
               {"kind", "ManagedSecret"},
               {"metadata", {{"name", name}, {"namespace", ns_}}},
               {"spec", {{"secret", {{"metadata", {{"name", name}}}, {field, values}}}}}},
              annotations);
  }
  json Action(const std::string& id, const std::string& type, const json& resource) {
    return {{"apiVersion", std::string(kIntentsGroup) + "/v1alpha1"},
            {"kind", "RemoteResourceAction"},
            {"metadata", {{"name", id}}},
            {"spec", {{"type", type}, {"resource", resource}}}};
  }
  // An action creating the ServiceAccount `id` of the test namespace.
  void PutCreateAction(const std::string& id) {
    PutIntent(id, "RemoteResourceAction",
              Action(id, "Create",
                     {{"apiVersion", "v1"},
                      {"kind", "ServiceAccount"},
                      {"metadata", {{"namespace", ns_}, {"name", id}}}}));
  }
  // The intent's phase and body once it reached `phase`.
  std::optional<intentpb::Intent> Reached(const std::string& id, intentpb::Phase phase) {
    std::optional<intentpb::Intent> got;
    Eventually([&] {
      got = cp_.server().GetIntent(id);
      return got && got->status().phase() == phase;
    });
    if (!got || got->status().phase() != phase) return std::nullopt;
    return got;
  }
  size_t PatchesOf(const std::string& id) {
    size_t n = 0;
    for (const auto& p : cp_.server().Patches()) n += p.full_name().name() == id;
    return n;
  }
  size_t EventsOf(const std::string& resource) {
    size_t n = 0;
    for (const auto& e : cp_.server().Events())
      n += e.event().resource_type().resource() == resource;
    return n;
  }
  // Syncs `resources` through a SyncConfiguration intent, applied in the
  // agent's namespace as the sync agent reads it.
  void PutSyncConfiguration(const std::vector<std::string>& resources) {
    PutIntent("sync-config", "SyncConfiguration",
              {{"apiVersion", std::string(kIntentsGroup) + "/v1alpha1"},
               {"kind", "SyncConfiguration"},
               {"metadata", {{"name", "e2e-sync"}, {"namespace", kAgentNamespace}}},
               {"spec", {{"watchResources", resources}}}});
  }
  // Creates or replaces the ResourceQuota `name` of the test namespace.
  void PutQuota(const std::string& name, int pods) {
    json quota{{"apiVersion", "v1"},
               {"kind", "ResourceQuota"},
               {"metadata", {{"name", name}, {"namespace", ns_}}},
               {"spec", {{"hard", {{"pods", std::to_string(pods)}}}}}};
    auto resp = cluster_->AdminClient().Do(
        "PATCH",
        "/api/v1/namespaces/" + ns_ + "/resourcequotas/" + name + "?fieldManager=e2e&force=true",
        quota.dump(), "application/apply-patch+yaml");
    ASSERT_TRUE(resp.ok());
    ASSERT_TRUE(resp->status == 200 || resp->status == 201) << resp->body;
  }
  void DeleteQuota(const std::string& name) {
    auto resp = cluster_->AdminClient().Do("DELETE",
                                           "/api/v1/namespaces/" + ns_ + "/resourcequotas/" + name);
    ASSERT_TRUE(resp.ok());
    ASSERT_EQ(resp->status, 200) << resp->body;
  }
  // The ingest events of `resource` in the test namespace, in arrival
  // order, from the `from`th request on.
  std::vector<test::controlplane::ingestpb::Event> NamespaceEvents(const std::string& resource,
                                                                   size_t from = 0) {
    std::vector<test::controlplane::ingestpb::Event> out;
    auto all = cp_.server().Events();
    for (size_t i = from; i < all.size(); ++i) {
      const auto& e = all[i].event();
      if (e.resource_type().resource() != resource) continue;
      json obj = json::parse(e.object_json(), nullptr, false);
      if (!obj.is_object() || obj["metadata"].value("namespace", "") != ns_) continue;
      out.push_back(e);
    }
    return out;
  }
  static std::string NameOf(const test::controlplane::ingestpb::Event& e) {
    json obj = json::parse(e.object_json(), nullptr, false);
    return obj.is_object() ? obj["metadata"].value("name", "") : "";
  }

  platform::Result<platform::kube::Unstructured> Get(
      const platform::kube::GroupVersionResource& gvr, const std::string& ns,
      const std::string& name) {
    return api_->Get(Context::Background(), gvr, ns, name);
  }

  // Nothing the agent wrote names a seeded secret, plainly or in base64, and
  // no request was refused for want of a right: only the action the test
  // means to be refused, and what a restarted API server refuses while its
  // authorizer's caches fill (lines logged within `tolerated`, whole seconds
  // since the epoch).
  void ExpectCleanLogs(std::pair<time_t, time_t> tolerated = {0, -1}) {
    std::string logs = Logs();
    std::istringstream lines(logs);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(R"(cannot create resource \"limitranges\")") != std::string::npos) continue;
      time_t at = LineTime(line);
      if (at >= tolerated.first && at <= tolerated.second) continue;
      EXPECT_THAT(line, Not(HasSubstr("forbidden")));
    }
    for (const auto& seed : seeds_) {
      for (const std::string& needle : {seed, Base64Encode(seed)}) {
        size_t at = logs.find(needle);
        EXPECT_EQ(at, std::string::npos)
            << "a secret in the log: ..."
            << logs.substr(at == std::string::npos ? 0 : (at > 200 ? at - 200 : 0), 400);
      }
    }
  }

  bool unsafe_payloads_ = false;
  // Added to every agent's environment.
  std::vector<std::string> extra_env_;
  test::cluster::TestCluster* cluster_ = nullptr;
  std::string ns_;
  fs::path dir_;
  LocalControlPlane cp_;
  // The control-plane address the agents dial.
  std::string server_;
  std::shared_ptr<platform::kube::Client> api_;
  AgentProcess agent_;
  // A second agent, for the tests that run two.
  AgentProcess peer_;
  // Recognisable secret values: the access token, its rotation, managed
  // secret data, the agent's own service-account token, and what the agent
  // learns while it runs (overlay output, tokens of remote actions).
  std::vector<std::string> seeds_;
};

// The same run with call payloads logged and without.
class E2ETest : public AgentE2ETest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    unsafe_payloads_ = GetParam();
    AgentE2ETest::SetUp();
  }
};

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_P(E2ETest, IntentsIngestHealthAndDetachUnderItsOwnRights) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());

  // A managed secret with its markers; its overlay's output is a secret too.
  const std::string secret_id = ns_ + "/managed";
  seeds_.push_back(Upper(seeds_[2]));
  PutManagedSecret("managed", "data", {{"k", Base64Encode(seeds_[2])}},
                   {{kOverlayAnnotation, Base64Encode("stringData:\n  derived: "
                                                      "'{{ .data.k | b64dec | upper }}'\n")}});
  ASSERT_TRUE(Reached(secret_id, intentpb::APPLIED)) << Logs();
  {
    auto secret = Get({"", "v1", "secrets"}, ns_, "managed");
    ASSERT_TRUE(secret.ok());
    auto a = secret->GetAnnotations();
    EXPECT_EQ(a["IntentID"], secret_id);
    EXPECT_EQ(a["cluster-uid"], kClusterUID);
    EXPECT_EQ(secret->GetLabels()["qalm.example/crd-type"], "qalm-managed");
    EXPECT_EQ(secret->NestedString({"data", "derived"}).value_or(""),
              Base64Encode(Upper(seeds_[2])));
  }

  // A remote action runs once and its result comes back; a token request
  // brings a token back in the result alone.
  ASSERT_TRUE(test::startup::CreateObject(*cluster_,
                                          "/api/v1/namespaces/" + ns_ + "/serviceaccounts",
                                          R"({"apiVersion":"v1","kind":"ServiceAccount",)"
                                          R"("metadata":{"name":"robot"}})")
                  .ok());
  seeds_.push_back("e2e-action-" + ns_ + "-pw");
  PutIntent("create-secret", "RemoteResourceAction",
            Action("create-secret", "Create",
                   {{"apiVersion", "v1"},
                    {"kind", "Secret"},
                    {"metadata", {{"namespace", ns_}, {"name", "from-action"}}},
                    {"stringData", {{"pw", seeds_.back()}}}}));
  PutIntent("robot-token", "RemoteResourceAction",
            Action("robot-token", "GetSvcAccToken",
                   {{"apiVersion", "v1"},
                    {"kind", "ServiceAccount"},
                    {"metadata", {{"namespace", ns_}, {"name", "robot"}}}}));
  // The service account's rights are the only limit on actions.
  PutIntent("not-granted", "RemoteResourceAction",
            Action("not-granted", "Create",
                   {{"apiVersion", "v1"},
                    {"kind", "LimitRange"},
                    {"metadata", {{"namespace", ns_}, {"name", "not-granted"}}},
                    {"spec", {{"limits", json::array()}}}}));
  auto created = Reached("create-secret", intentpb::APPLIED);
  ASSERT_TRUE(created) << Logs();
  json result = json::parse(created->status().body().raw(), nullptr, false);
  ASSERT_TRUE(result.is_object()) << created->status().body().raw();
  EXPECT_EQ(result["result"]["error"]["status"], "Success") << result.dump();
  EXPECT_TRUE(Get({"", "v1", "secrets"}, ns_, "from-action").ok());
  auto refused = Reached("not-granted", intentpb::APPLIED);
  ASSERT_TRUE(refused) << Logs();
  json refusal = json::parse(refused->status().body().raw(), nullptr, false);
  ASSERT_TRUE(refusal.is_object());
  EXPECT_EQ(refusal["result"]["error"]["reason"], "Forbidden") << refusal.dump();
  auto token = Reached("robot-token", intentpb::APPLIED);
  ASSERT_TRUE(token) << Logs();
  json token_result = json::parse(token->status().body().raw(), nullptr, false);
  ASSERT_TRUE(token_result.is_object());
  std::string robot_token =
      token_result["result"]["resource"]["stringData"].value("token", std::string());
  ASSERT_FALSE(robot_token.empty()) << token_result["result"]["error"].dump();
  seeds_.push_back(robot_token);

  // An intent becomes its object, a hand edit is undone, withdrawal
  // deletes.
  const platform::kube::GroupVersionResource widgets{kIntentsGroup, "v1alpha1", "widgets"};
  PutIntent("widget", "Widget",
            {{"apiVersion", std::string(kIntentsGroup) + "/v1alpha1"},
             {"kind", "Widget"},
             {"metadata", {{"name", "w"}, {"namespace", ns_}}},
             {"spec", {{"size", 3}}}});
  ASSERT_TRUE(Reached("widget", intentpb::APPLIED)) << Logs();
  {
    auto w = Get(widgets, ns_, "w");
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->content()["spec"], (json{{"size", 3}}));
    json edited = w->content();
    edited["spec"]["size"] = 7;
    auto put = cluster_->AdminClient().Do(
        "PUT", "/apis/intents.qalm.example/v1alpha1/namespaces/" + ns_ + "/widgets/w",
        edited.dump());
    ASSERT_TRUE(put.ok());
    ASSERT_EQ(put->status, 200) << put->body;
  }
  EXPECT_TRUE(Eventually([&] {
    auto w = Get(widgets, ns_, "w");
    return w.ok() && w->content()["spec"] == json{{"size", 3}};
  })) << Logs();
  cp_.server().DeleteIntent("widget");
  EXPECT_TRUE(Eventually([&] { return !Get(widgets, ns_, "w").ok(); })) << Logs();

  // Objects created, changed and deleted reach ingest in order; a Secret
  // never does, even when the configuration names secrets.
  PutQuota("pre", 1);
  PutSyncConfiguration({"resourcequotas", "secrets"});
  ASSERT_TRUE(Eventually([&] { return !NamespaceEvents("resourcequotas").empty(); }, 90s))
      << Logs();
  size_t synced_from = cp_.server().Events().size();
  PutQuota("q", 1);
  ASSERT_TRUE(
      Eventually([&] { return NamespaceEvents("resourcequotas", synced_from).size() >= 1; }));
  PutQuota("q", 2);
  ASSERT_TRUE(
      Eventually([&] { return NamespaceEvents("resourcequotas", synced_from).size() >= 2; }));
  DeleteQuota("q");
  ASSERT_TRUE(Eventually([&] {
    return NamespaceEvents("resourcequotas", synced_from).size() >= 3;
  })) << Logs();
  {
    std::vector<std::pair<int, std::string>> got;
    for (const auto& e : NamespaceEvents("resourcequotas", synced_from)) {
      got.emplace_back(e.event_type(), NameOf(e));
    }
    namespace ingestpb = test::controlplane::ingestpb;
    EXPECT_EQ(got,
              (std::vector<std::pair<int, std::string>>{
                  {ingestpb::ADDED, "q"}, {ingestpb::MODIFIED, "q"}, {ingestpb::DELETED, "q"}}));
  }

  // Health every run interval, the Agent resource shows it.
  ASSERT_TRUE(Eventually([&] { return EventsOf("aggregatedclusters") >= 2; }, 90s)) << Logs();
  ASSERT_TRUE(Eventually([&] {
    auto agent =
        Get({"clusters.qalm.example", "v1alpha1", "agents"}, kAgentNamespace, "cluster-agent");
    return agent.ok() && agent->Field({"status", "clusterHealth", "timestamp"}) != nullptr;
  })) << Logs();

  // A rotated access token: the ingest streams and the intent watch opened
  // after it carry it, and no call after the first such carries the old.
  ASSERT_NO_FATAL_FAILURE(PutAccessSecret(seeds_[1]));
  size_t calls_before = cp_.server().Calls().size();
  cp_.server().EndStreams(grpc::Status(grpc::StatusCode::UNAVAILABLE, "rotating"));
  for (const char* method :
       {test::controlplane::kPutEventsMethod, test::controlplane::kWatchMethod}) {
    SCOPED_TRACE(method);
    EXPECT_TRUE(Eventually([&] {
      auto calls = cp_.server().Calls();
      for (size_t i = calls_before; i < calls.size(); ++i) {
        if (calls[i].method == method &&
            calls[i].Header("authorization") == "Bearer " + seeds_[1]) {
          return true;
        }
      }
      return false;
    })) << Logs();
  }

  // Ingest never carried a Secret, nor a seeded value.
  for (const auto& e : cp_.server().Events()) {
    EXPECT_NE(e.event().resource_type().resource(), "secrets");
    for (const auto& seed : seeds_) {
      EXPECT_EQ(e.event().object_json().find(seed), std::string::npos);
    }
  }

  // Detach: intent work stops, the markers go, Succeeded is reported, the
  // process runs on.
  ASSERT_TRUE(
      test::startup::CreateObject(
          *cluster_, "/apis/intents.qalm.example/v1alpha1/namespaces/" + ns_ + "/detachconfigs",
          json{{"apiVersion", std::string(kIntentsGroup) + "/v1alpha1"},
               {"kind", "DetachConfig"},
               {"metadata", {{"name", "detach"}}},
               {"spec",
                {{"clusterUID", kClusterUID}, {"extensions", json::array({{{"name", "agent"}}})}}}}
              .dump())
          .ok());
  ASSERT_TRUE(Eventually([&] {
    auto dc = Get({kIntentsGroup, "v1alpha1", "detachconfigs"}, ns_, "detach");
    if (!dc.ok()) return false;
    const json* entries = dc->Field({"status", "extensionStatus"});
    if (entries == nullptr || !entries->is_array()) return false;
    for (const auto& e : *entries) {
      if (e.value("name", "") == "agent") return e.value("status", "") == "Succeeded";
    }
    return false;
  })) << Logs();
  auto secret = Get({"", "v1", "secrets"}, ns_, "managed");
  ASSERT_TRUE(secret.ok());
  EXPECT_TRUE(secret->GetLabels().empty()) << secret->ToJSON();
  EXPECT_EQ(secret->GetAnnotations().count("cluster-uid"), 0u);
  PutCreateAction("after-detach");
  // Its reconcile meets the lock and leaves it.
  EXPECT_TRUE(Eventually([&] {
    return !Records(agent_, kDetachLocked, {{"intentID", "after-detach"}}).empty();
  })) << Logs();
  EXPECT_EQ(PatchesOf("after-detach"), 0u);
  EXPECT_FALSE(Get({"", "v1", "serviceaccounts"}, ns_, "after-detach").ok());
  EXPECT_FALSE(Ended()) << Logs();
  EXPECT_EQ(PatchesOf("create-secret"), 1u) << "the action ran once";

  ExpectCleanLogs();
}

// The control plane refuses connections for ten run intervals while a
// thousand changes happen to 250 synced objects (50 of them deleted at the
// end): once it is back, every object's last event at ingest is its final
// state, health resumes, and the process never ended.
TEST_F(AgentE2ETest, ControlPlaneOutageWhileAThousandObjectsChange) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  PutSyncConfiguration({"resourcequotas"});
  ASSERT_NO_FATAL_FAILURE(PutQuota("q0", 0));
  ASSERT_TRUE(Eventually([&] { return !NamespaceEvents("resourcequotas").empty(); }, 90s))
      << Logs();

  long rss_before = RssKiB(agent_.pid());
  auto outage_began = std::chrono::steady_clock::now();
  cp_.server().RefuseConnections();
  cp_.server().EndStreams(grpc::Status(grpc::StatusCode::UNAVAILABLE, "outage"));
  constexpr int kObjects = 250, kRounds = 4, kDeleted = 50;
  for (int round = 1; round <= kRounds; ++round) {
    for (int i = 0; i < kObjects; ++i) {
      ASSERT_NO_FATAL_FAILURE(PutQuota("q" + std::to_string(i), round));
    }
  }
  for (int i = 0; i < kDeleted; ++i) ASSERT_NO_FATAL_FAILURE(DeleteQuota("q" + std::to_string(i)));
  std::this_thread::sleep_until(outage_began + 10s);
  long rss_during = RssKiB(agent_.pid());
  ASSERT_FALSE(Ended()) << Logs();
  double outage =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - outage_began).count();

  size_t events_before = cp_.server().Events().size();
  size_t health_before = EventsOf("aggregatedclusters");
  auto recovered_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(cp_.server().AcceptConnections().ok());
  auto settled = [&] {
    std::map<std::string, test::controlplane::ingestpb::Event> last;
    for (const auto& e : NamespaceEvents("resourcequotas")) last[NameOf(e)] = e;
    if (last.size() != kObjects) return false;
    for (int i = 0; i < kObjects; ++i) {
      const auto& e = last["q" + std::to_string(i)];
      bool deleted = e.event_type() == test::controlplane::ingestpb::DELETED;
      if (deleted != (i < kDeleted)) return false;
      if (deleted) continue;
      json obj = json::parse(e.object_json(), nullptr, false);
      if (!obj.is_object() || obj["spec"]["hard"].value("pods", "") != std::to_string(kRounds)) {
        return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(Eventually(settled, 120s)) << Logs();
  double recovery =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - recovered_at).count();
  size_t resent = NamespaceEvents("resourcequotas", events_before).size();
  ASSERT_TRUE(Eventually([&] { return EventsOf("aggregatedclusters") > health_before; }, 60s))
      << Logs();
  std::printf(
      "outage of %.1fs with %d changes to %d objects: final state of all at ingest %.1fs after "
      "recovery, %zu object events resent; RSS %ld KiB before, %ld KiB at the end of the "
      "outage\n",
      outage, kObjects * kRounds + kDeleted, kObjects, recovery, resent, rss_before, rss_during);
  RecordProperty("outage_recovery_seconds", std::to_string(recovery));
  RecordProperty("outage_events_resent", std::to_string(resent));
  EXPECT_FALSE(Ended()) << Logs();
  ExpectCleanLogs();
}

// Compacts etcd's history up to now, so a watch resumed from an older
// resource version is answered 410 Gone.
void CompactEtcd(test::cluster::TestCluster& cluster) {
  test::cluster::HttpClient etcd(cluster.etcd_url(), {});
  auto range = etcd.Do("POST", "/v3/kv/range", json{{"key", Base64Encode("/")}}.dump());
  ASSERT_TRUE(range.ok());
  json answer = json::parse(range->body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << range->body;
  std::string revision = answer["header"].value("revision", std::string());
  ASSERT_FALSE(revision.empty()) << range->body;
  auto compacted =
      etcd.Do("POST", "/v3/kv/compaction", json{{"revision", revision}, {"physical", true}}.dump());
  ASSERT_TRUE(compacted.ok());
  ASSERT_EQ(compacted->status, 200) << compacted->body;
}

// The API server restarts under the running agent after etcd compacted the
// history its watches stood on: the watches resume (relisting on 410), a
// hand deletion is undone, a new action runs, nothing ran twice, and the
// process never ended.
//
// Without leader election: an elected agent that cannot renew its lease
// within the renew deadline (10 s) gives up leadership and ends, for its
// Deployment to start it again, and a restart on a loaded machine can take
// that long.
TEST_F(AgentE2ETest, ApiServerRestartAndCompactionUnderARunningAgent) {
  ASSERT_NO_FATAL_FAILURE(StartAgent(/*leader_election=*/false));
  const std::string secret_id = ns_ + "/kept";
  PutManagedSecret("kept", "stringData", {{"k", seeds_[2]}});
  ASSERT_TRUE(Reached(secret_id, intentpb::APPLIED)) << Logs();
  PutCreateAction("before-restart");
  ASSERT_TRUE(Reached("before-restart", intentpb::APPLIED)) << Logs();

  ASSERT_TRUE(test::startup::CreateObject(*cluster_, "/api/v1/namespaces/" + ns_ + "/configmaps",
                                          R"({"apiVersion":"v1","kind":"ConfigMap",)"
                                          R"("metadata":{"name":"bump"}})")
                  .ok());
  ASSERT_NO_FATAL_FAILURE(CompactEtcd(*cluster_));
  time_t restart_began = time(nullptr);
  auto restarted = cluster_->RestartApiServer();
  ASSERT_TRUE(restarted.ok()) << restarted.message();
  auto back = std::chrono::steady_clock::now();
  // Its authorizer may refuse for a moment after it answers ready.
  const std::pair<time_t, time_t> settling{restart_began, time(nullptr) + 5};
  size_t health_before = EventsOf("aggregatedclusters");

  auto before = Get({"", "v1", "secrets"}, ns_, "kept");
  ASSERT_TRUE(before.ok());
  auto deleted =
      cluster_->AdminClient().Do("DELETE", "/api/v1/namespaces/" + ns_ + "/secrets/kept");
  ASSERT_TRUE(deleted.ok());
  ASSERT_EQ(deleted->status, 200) << deleted->body;
  ASSERT_TRUE(Eventually(
      [&] {
        auto again = Get({"", "v1", "secrets"}, ns_, "kept");
        return again.ok() && again->GetUID() != before->GetUID();
      },
      90s))
      << Logs();
  double resumed = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  std::printf("API server restart: hand deletion undone %.1fs after the server was back\n",
              resumed);
  RecordProperty("restart_resume_seconds", std::to_string(resumed));

  PutCreateAction("after-restart");
  ASSERT_TRUE(Reached("after-restart", intentpb::APPLIED)) << Logs();
  ASSERT_TRUE(Eventually([&] { return EventsOf("aggregatedclusters") > health_before; }, 60s))
      << Logs();
  EXPECT_EQ(PatchesOf("before-restart"), 1u) << "no action runs twice";
  EXPECT_EQ(PatchesOf("after-restart"), 1u);
  auto secrets = api_->List(Context::Background(), {"", "v1", "secrets"}, ns_);
  ASSERT_TRUE(secrets.ok());
  EXPECT_EQ(secrets->items.size(), 1u) << "no duplicate";
  EXPECT_FALSE(Ended()) << Logs();
  ExpectCleanLogs(settling);
}

// Two elected agents against one cluster and control plane: the one the
// Lease names applies every intent and sends every ingest event, the other
// only waits. The leader is SIGKILLed; the other, never restarted, takes
// the Lease once it has gone unrenewed for its duration, then applies and
// syncs in its place, and no action of the first runs again.
TEST_F(AgentE2ETest, StandbyTakesOverFromAKilledLeader) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(Launch(peer_, dir_ / "peer", /*leader_election=*/true));
  auto identity = [](const AgentProcess& agent) {
    auto r = Records(agent, "attempting to acquire leader lease");
    return r.empty() ? std::string() : r[0].value("identity", std::string());
  };
  auto leads = [](const AgentProcess& agent) {
    return Records(agent, "successfully acquired lease").size();
  };
  ASSERT_TRUE(Eventually([&] { return leads(agent_) + leads(peer_) > 0; })) << Logs();
  AgentProcess& leader = leads(agent_) > 0 ? agent_ : peer_;
  AgentProcess& standby = &leader == &agent_ ? peer_ : agent_;
  const std::string leader_id = identity(leader), standby_id = identity(standby);
  ASSERT_FALSE(leader_id.empty()) << Logs();
  ASSERT_FALSE(standby_id.empty()) << Logs();
  ASSERT_NE(leader_id, standby_id);
  EXPECT_EQ(LeaseHolder(), leader_id);

  // Only the leader works: the action runs once, in its process, and the
  // synced quota's event comes from it.
  auto executed = [](const AgentProcess& agent, const std::string& id) {
    return Records(agent, "executing action", {{"intentID", id}}).size();
  };
  auto sent = [&](const AgentProcess& agent, const std::string& quota) {
    return Records(agent, "sent event",
                   {{"resourceType", "resourcequotas"}, {"namespace", ns_}, {"name", quota}})
        .size();
  };
  PutCreateAction("before-handover");
  ASSERT_TRUE(Reached("before-handover", intentpb::APPLIED)) << Logs();
  PutSyncConfiguration({"resourcequotas"});
  ASSERT_NO_FATAL_FAILURE(PutQuota("before", 1));
  ASSERT_TRUE(Eventually([&] { return sent(leader, "before") > 0; }, 90s)) << Logs();
  EXPECT_EQ(executed(leader, "before-handover"), 1u);
  EXPECT_EQ(executed(standby, "before-handover"), 0u);
  EXPECT_EQ(sent(standby, "before"), 0u);
  EXPECT_EQ(leads(standby), 0u);
  EXPECT_EQ(PatchesOf("before-handover"), 1u);

  // The survivor judges the Lease from when it last saw a renewal, up to a
  // retry period after the last one, and notices its expiry at its next
  // try: about the lease duration and two retry periods after the kill.
  json spec = LeaseSpec();
  ASSERT_TRUE(spec.is_object());
  const auto lease_duration = std::chrono::seconds(spec.value("leaseDurationSeconds", 0));
  ASSERT_GT(lease_duration.count(), 0) << spec.dump();
  const auto expected = lease_duration + 2 * kLeaseRetryPeriod;
  const pid_t standby_pid = standby.pid();
  leader.Kill();
  auto killed = std::chrono::steady_clock::now();
  EXPECT_EQ(leader.Wait(0ms), std::optional<int>(128 + SIGKILL));
  ASSERT_TRUE(Eventually([&] { return LeaseHolder() == standby_id; }, 2 * expected + 30s))
      << Logs();
  double handover =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  std::printf(
      "leader SIGKILLed: the standby held the lease %.1fs later (lease duration %llds, retry "
      "period %llds)\n",
      handover, static_cast<long long>(lease_duration.count()),
      static_cast<long long>(std::chrono::seconds(kLeaseRetryPeriod).count()));
  RecordProperty("leader_handover_seconds", std::to_string(handover));
  // Generous: a loaded machine may be late by a few retries, never by a
  // second lease.
  EXPECT_LT(handover, std::chrono::duration<double>(2 * expected).count());
  EXPECT_TRUE(Eventually([&] { return leads(standby) == 1; })) << LogsOf(standby);

  // The new leader carries on in the same process.
  PutCreateAction("after-handover");
  ASSERT_TRUE(Reached("after-handover", intentpb::APPLIED)) << Logs();
  EXPECT_EQ(executed(standby, "after-handover"), 1u);
  ASSERT_NO_FATAL_FAILURE(PutQuota("after", 1));
  ASSERT_TRUE(Eventually([&] { return sent(standby, "after") > 0; }, 90s)) << Logs();
  EXPECT_TRUE(Eventually([&] {
    for (const auto& e : NamespaceEvents("resourcequotas")) {
      if (NameOf(e) == "after") return true;
    }
    return false;
  }));
  EXPECT_EQ(executed(standby, "before-handover"), 0u) << "no action runs twice";
  EXPECT_EQ(PatchesOf("before-handover"), 1u);
  EXPECT_EQ(PatchesOf("after-handover"), 1u);
  EXPECT_EQ(standby.pid(), standby_pid);
  EXPECT_FALSE(Ended(standby)) << LogsOf(standby);
  ExpectCleanLogs();
}

// The token of `key` in the access secret `secret`, empty when absent (the
// API's base64 around base64 of the token record).
std::string StoredToken(const platform::kube::Unstructured& secret, const std::string& key) {
  auto value = secret.NestedString({"data", key});
  if (!value) return "";
  auto record = platform::kube::Base64Decode(*value);
  if (!record.ok()) return "";
  auto text = platform::kube::Base64Decode(*record);
  if (!text.ok()) return "";
  json j = json::parse(*text, nullptr, false);
  return j.is_object() ? j.value("access_token", std::string()) : "";
}

// Package mode as a cluster runs it: one agent process under deploy/'s
// rights, against a control plane that retires every token it is asked to
// refresh. At start the agent rotates its token (staged, current, staged key
// removed) and every later call carries the new one; it keeps its Agent
// resource, mirrors the feature flags, gives an Extension its owner and
// copies the backup-tool package. Setting spec.detach on the Agent ends the
// detach context: the detach lock blocks intent work, the sync agent and
// the detach-bound handlers stop, the Agent handler runs on, and the
// process keeps running.
TEST_F(AgentE2ETest, PackageModeTokenRotationFlagsExtensionsPackagesAndSelfDetach) {
  const std::string agents = std::string("/apis/clusters.qalm.example/v1alpha1/namespaces/") +
                             kAgentNamespace + "/agents/cluster-agent";
  const platform::kube::GroupVersionResource secrets{"", "v1", "secrets"};
  auto& cp = cp_.server();
  cp.SetStrictTokens(true);
  cp.AddLiveToken(seeds_[0]);
  test::controlplane::featurepb::Feature flag;
  flag.mutable_full_name()->set_name("e2e-flag");
  flag.mutable_spec()->set_value("on");
  cp.SetFeatures({flag});
  ASSERT_TRUE(test::startup::CreateObject(
                  *cluster_,
                  "/apis/clusters.qalm.example/v1alpha1/namespaces/" + ns_ + "/extensions",
                  R"({"apiVersion":"clusters.qalm.example/v1alpha1","kind":"Extension",)"
                  R"("metadata":{"name":"e2e-ext"},"spec":{}})")
                  .ok());
  const std::string package_path = "/apis/data.packaging.pkgsuite.example/v1alpha1/namespaces/";
  ASSERT_TRUE(
      test::startup::CreateObject(
          *cluster_, "/api/v1/namespaces",
          R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"corvane-system-grv"}})")
          .ok());
  const std::string package_name = "backup-tool." + ns_;
  ASSERT_TRUE(
      test::startup::CreateObject(
          *cluster_, package_path + "corvane-system-grv/packages",
          json{{"apiVersion", "data.packaging.pkgsuite.example/v1alpha1"},
               {"kind", "Package"},
               {"metadata", {{"name", package_name}}},
               {"spec", {{"refName", "backup-tool.pkgsuite.example"}, {"version", "1.0.0"}}}}
              .dump())
          .ok());
  // A node for the Agent's totals; removed again for the other tests.
  const std::string node = "e2e-node-" + ns_;
  ASSERT_TRUE(
      test::startup::CreateObject(
          *cluster_, "/api/v1/nodes",
          json{{"apiVersion", "v1"}, {"kind", "Node"}, {"metadata", {{"name", node}}}}.dump())
          .ok());
  struct RemoveNode {
    test::cluster::TestCluster& cluster;
    std::string path;
    ~RemoveNode() { (void)cluster.AdminClient().Do("DELETE", path); }
  } remove_node{*cluster_, "/api/v1/nodes/" + node};
  {
    auto status = cluster_->AdminClient().Do(
        "PATCH", "/api/v1/nodes/" + node + "/status",
        json{{"status", {{"capacity", {{"cpu", "2"}, {"memory", "4Gi"}}}}}}.dump(),
        "application/merge-patch+json");
    ASSERT_TRUE(status.ok());
    ASSERT_EQ(status->status, 200) << status->body;
  }
  auto before = Get(secrets, kAgentNamespace, "pxq-access-secret");
  ASSERT_TRUE(before.ok());

  extra_env_ = {"RUN_MODE=package", "POLICY_EXTENSION_ENABLED=true"};
  ASSERT_NO_FATAL_FAILURE(StartAgent(/*leader_election=*/false));

  // The rotation, as the secret's history shows it: staged, current, the
  // staged key removed; the seed retired, the new token live.
  std::vector<std::pair<std::string, std::string>> states;
  {
    platform::kube::ListOptions opts;
    opts.field_selector = "metadata.name=pxq-access-secret";
    opts.resource_version = before->GetResourceVersion();
    auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 60s);
    auto watch = api_->Watch(ctx, secrets, kAgentNamespace, opts);
    ASSERT_TRUE(watch.ok()) << watch.status().message();
    while (states.empty() || !states.back().second.empty() || states.size() < 3) {
      auto event = (*watch)->Next();
      ASSERT_TRUE(event.ok() && event->has_value()) << Logs();
      const auto& obj = (**event).object;
      states.emplace_back(StoredToken(obj, "access_token_info"),
                          StoredToken(obj, "new_access_token_info"));
    }
    (*watch)->Stop();
    cancel();
  }
  ASSERT_FALSE(cp.IssuedTokens().empty());
  const std::string rotated = cp.IssuedTokens().front();
  seeds_.push_back(rotated);
  EXPECT_EQ(states, (std::vector<std::pair<std::string, std::string>>{
                        {seeds_[0], rotated}, {rotated, rotated}, {rotated, ""}}))
      << Logs();
  EXPECT_TRUE(cp.IsLiveToken(rotated));
  EXPECT_FALSE(cp.IsLiveToken(seeds_[0]));

  // Every call made from now on carries the new token, streams re-opened
  // after the control plane ends them included, and ingest goes on.
  const size_t calls_before = cp.Calls().size();
  const size_t health_before = EventsOf("aggregatedclusters");
  cp.EndStreams(grpc::Status(grpc::StatusCode::UNAVAILABLE, "rotated"));
  ASSERT_TRUE(Eventually([&] { return EventsOf("aggregatedclusters") > health_before; }, 60s))
      << Logs();
  {
    auto calls = cp.Calls();
    ASSERT_GT(calls.size(), calls_before);
    for (size_t i = calls_before; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].Header("authorization"), "Bearer " + rotated) << calls[i].method;
    }
  }

  // The Agent resource: managed, complete, with the cluster's details.
  auto agent_json = [&] {
    auto agent =
        Get({"clusters.qalm.example", "v1alpha1", "agents"}, kAgentNamespace, "cluster-agent");
    return agent.ok() ? agent->content() : json(nullptr);
  };
  EXPECT_TRUE(Eventually([&] {
    json a = agent_json();
    return a.is_object() && a["metadata"]["labels"].value("qalm.example/managed", "") == "true" &&
           a["status"].value("status", 0) == 4 &&
           a["status"]["metadata"].value("vcpuCount", 0) == 2000 &&
           a["status"]["metadata"].value("physicalMemory", 0) == 4096 &&
           !a["status"]["metadata"].value("kubeServerVersion", "").empty();
  })) << agent_json().dump();
  // The feature flags in their config map.
  ASSERT_TRUE(Eventually([&] {
    auto cm = Get({"", "v1", "configmaps"}, kAgentNamespace, "pxq-feature-flags");
    return cm.ok() && cm->NestedString({"binaryData", "e2e-flag"}) == Base64Encode("on");
  })) << Logs();
  // The Extension's owner, referred to by the Extension and its integration.
  ASSERT_TRUE(Eventually([&] {
    auto ext = Get({"clusters.qalm.example", "v1alpha1", "extensions"}, ns_, "e2e-ext");
    auto integration =
        Get({"clusters.qalm.example", "v1alpha1", "extensionintegrations"}, ns_, "e2e-ext");
    auto owner = Get({"clusters.qalm.example", "v1alpha1", "extensionresourceowners"}, "",
                     "corvane-system-qalm-e2e-ext");
    if (!ext.ok() || !integration.ok() || !owner.ok()) return false;
    auto refers = [&](const platform::kube::Unstructured& obj) {
      const json* refs = obj.Field({"metadata", "ownerReferences"});
      if (refs == nullptr || !refs->is_array()) return false;
      for (const auto& r : *refs) {
        if (r.value("kind", "") == "ExtensionResourceOwner" &&
            r.value("uid", "") == owner->GetUID()) {
          return true;
        }
      }
      return false;
    };
    return refers(*ext) && refers(*integration);
  })) << Logs();
  // The backup-tool package copied into the agent's namespace.
  ASSERT_TRUE(Eventually([&] {
    auto copy = Get({"data.packaging.pkgsuite.example", "v1alpha1", "packages"}, kAgentNamespace,
                    package_name);
    return copy.ok() && copy->NestedString({"spec", "version"}) == "1.0.0";
  })) << Logs();

  // The self-detach.
  auto patched = cluster_->AdminClient().Do("PATCH", agents, R"({"spec":{"detach":true}})",
                                            "application/merge-patch+json");
  ASSERT_TRUE(patched.ok());
  ASSERT_EQ(patched->status, 200) << patched->body;
  for (const char* name : {"featureflag-refresh-handler", "token-refresh-handler",
                           "extension-process-handler", "sarvo-package-sync-handler"}) {
    EXPECT_TRUE(Eventually([&] {
      return !Records(agent_,
                      std::string("runnable ") + name + " stopped as detach context is done")
                  .empty();
    })) << name;
  }
  EXPECT_FALSE(Records(agent_, "initiating self destructive detach").empty());
  EXPECT_TRUE(Eventually([&] {
    auto agent =
        Get({"clusters.qalm.example", "v1alpha1", "agents"}, kAgentNamespace, "cluster-agent");
    return agent.ok() && agent->Field({"status", "status"}) != nullptr &&
           *agent->Field({"status", "status"}) == 8;
  })) << Logs();
  // The detach lock holds intent work back.
  PutCreateAction("after-self-detach");
  EXPECT_TRUE(Eventually([&] { return Logs().find(kDetachLocked) != std::string::npos; }))
      << Logs();
  EXPECT_EQ(PatchesOf("after-self-detach"), 0u);
  EXPECT_TRUE(Records(agent_, "runnable agent-handler stopped as detach context is done").empty());
  EXPECT_FALSE(Ended()) << Logs();

  // The next agent of this binary finds the Agent as the installation left it.
  auto undone = cluster_->AdminClient().Do("PATCH", agents, R"({"spec":{"detach":false}})",
                                           "application/merge-patch+json");
  ASSERT_TRUE(undone.ok());
  ExpectCleanLogs();
}

// The control plane through the explicit proxy of the proxy secret, a real
// squid that asks for the secret's credentials: every connection is a
// CONNECT tunnel through it, inside which the agent's TLS names the control
// plane. The agent names the control plane by a host that only squid
// resolves, and NO_PROXY lists other networks, so only the tunnel reaches
// it. No seeded value reaches a log line.
TEST_P(E2ETest, ControlPlaneThroughTheProxySecretWithSeededCredentials) {
  const std::string user = "e2e-proxy-user-" + ns_, password = "e2e-proxy-pw-" + ns_;
  // The pair too: its base64 is what a basic authorization would carry.
  for (const std::string& s : {user, password, user + ":" + password}) seeds_.push_back(s);
  test::proxies::Squid squid;
  ASSERT_TRUE(
      squid.Start(dir_ / "squid", {{{user, password}}, {{"controlplane.test", "127.0.0.1"}}, 0})
          .ok());
  const std::string proxy = squid.address();
  ASSERT_NO_FATAL_FAILURE(
      PutAgentSecret(kProxySecret, {{"http-url", "http://" + proxy},
                                    {"basic-auth-username", user},
                                    {"basic-auth-password", password},
                                    {"NO_PROXY", "10.96.0.0/12,.cluster.local"}}));
  server_ = "controlplane.test:" + std::to_string(cp_.server().port());
  ASSERT_NO_FATAL_FAILURE(StartAgent());

  PutCreateAction("through-proxy");
  ASSERT_TRUE(Reached("through-proxy", intentpb::APPLIED)) << Logs();
  PutSyncConfiguration({"resourcequotas"});
  ASSERT_NO_FATAL_FAILURE(PutQuota("q", 1));
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& e : NamespaceEvents("resourcequotas")) {
          if (NameOf(e) == "q") return true;
        }
        return false;
      },
      90s))
      << Logs();
  EXPECT_FALSE(Records(agent_, "using proxy http://" + proxy + " for QAL-M communication").empty())
      << Logs();
  EXPECT_FALSE(Ended()) << Logs();
  // Squid writes a tunnel's line when it ends.
  agent_.Kill();
  ASSERT_TRUE(Eventually([&] {
    return squid.AccessLog().find("CONNECT " + server_) != std::string::npos;
  })) << squid.AccessLog();
  ExpectCleanLogs();
}

INSTANTIATE_TEST_SUITE_P(Payloads, E2ETest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "UnsafeLogPayloads" : "Default";
                         });

}  // namespace
}  // namespace test::e2e
