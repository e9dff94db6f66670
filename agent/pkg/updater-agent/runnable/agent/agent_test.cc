#include "agent/pkg/updater-agent/runnable/agent/agent.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/pkg/updater-agent/controller/constants/constants.h"
#include "platform/context/testing/eventually.h"
#include "platform/kube/pod_namespace.h"
#include "platform/kube/testing/forwarding_client.h"
#include "test/cluster/cluster.h"

namespace agent::pkg::updater_agent::runnable::agent {
namespace {

using nlohmann::json;
using platform::Context;
using platform::Result;
using platform::Status;
using platform::kube::Unstructured;
namespace kube = platform::kube;

// Nodes belong to the core group, hence the empty group name. They are cluster-scoped, so calls
// with this resource pass an empty namespace.
const kube::GroupVersionResource kNodes{"", "v1", "nodes"};

// The real client, with a hook run once before the first object update:
// another writer's changes between the pass's read and its update.
class HookedClient : public kube::testing::ForwardingClient {
 public:
  using ForwardingClient::ForwardingClient;
  // Set by a test just before Handle. It must write through the plain client, because only updates
  // through this class run it.
  std::function<void()> before_update;

  Result<std::string> ListPages(const Context& ctx, const kube::GroupVersionResource& gvr,
                                const std::string& ns, const kube::ListOptions& o,
                                const kube::PageFunc& page) override {
    // Takes the limit the caller asked for, before the override below replaces it, so a test can
    // check the handler's own page size.
    pages_limit = o.limit;
    kube::ListOptions opts = o;
    // Zero leaves the caller's limit alone. A small value forces several pages out of a few nodes.
    if (page_limit > 0) opts.limit = page_limit;
    return ForwardingClient::ListPages(ctx, gvr, ns, opts, page);
  }
  Result<Unstructured> Update(const Context& ctx, const kube::GroupVersionResource& gvr,
                              const std::string& ns, const Unstructured& obj,
                              const kube::UpdateOptions& o) override {
    // The exchange empties the member before the hook runs, so an update repeated after a conflict
    // goes straight through. If the hook stayed set, every retry would meet another change and
    // conflict again.
    if (auto hook = std::exchange(before_update, nullptr)) hook();
    return ForwardingClient::Update(ctx, gvr, ns, obj, o);
  }
  int64_t pages_limit = 0;
  // When set, the page size actually asked for.
  int64_t page_limit = 0;
};

class FakeVendor : public cloudprovider::Vendor {
 public:
  // The status test expects this provider to come out as cloudProvider 5.
  cloudprovider::CloudProviderClusterMetadata ID() const override {
    return extensions::pkg::apis::clusters::v1alpha1::kCloudProviderCorvaneOstrel;
  }
  std::string Region() const override { return ""; }
};

class FakeStream : public pkg::event::stream::Stream {
 public:
  void Close() override {}
  // Locked because in the watcher test the requests arrive on the watcher's thread while the test
  // reads the list from its own.
  Status Send(const pkg::event::stream::ingest::PutEventsRequest& req) override {
    std::lock_guard<std::mutex> l(mu);
    sent.push_back(req);
    return Status();
  }
  std::mutex mu;
  std::vector<pkg::event::stream::ingest::PutEventsRequest> sent;
};

class AgentHandlerTest : public ::testing::Test {
 protected:
  // The ASSERTs end only SetUp itself, but a fatal failure here also makes googletest skip the
  // test body, so no test runs with a half-built fixture.
  void SetUp() override {
    auto cluster = test::cluster::TestCluster::Get();
    ASSERT_TRUE(cluster.ok()) << cluster.status().message();
    ASSERT_TRUE((*cluster)->InstallCRDs({AGENT_SOURCE_DIR "/deploy-crds/10-agents.yaml"}).ok());
    ns_ = *(*cluster)->CreateNamespace("agent-");
    auto cfg = kube::LoadKubeconfigFile((*cluster)->admin_kubeconfig_path());
    ASSERT_TRUE(cfg.ok());
    cfg_ = *cfg;
    kube_ = *kube::NewClient(*cfg);
    // Wraps the same client the tests use directly. A test's own writes through kube_ therefore
    // never trigger the hook or change the recorded page limit.
    client_ = std::make_shared<HookedClient>(kube_);
    // The handler gets the cancel function and the test keeps the context, so detach_.Done() turns
    // true exactly when the handler has started the detach.
    auto [detach, cancel] = platform::WithCancel(Context::Background());
    detach_ = detach;
    // The handler gets no discovery function below, and the status test expects these values in
    // the Agent: the provider name as type 1, version 3.1 and storage class "fast".
    extension_framework::pkg::clustermetadata::ClusterMetadata md;
    md.kubernetes_provider = "Corvane Ebrisk";
    md.grv_version = "3.1";
    md.default_storage_classes = {"fast"};
    handler_ = std::make_shared<AgentHandler>(
        AgentHandler::Fields{ns_,
                             cancel,
                             client_,
                             std::make_shared<FakeVendor>(),
                             "uid-1",
                             std::make_shared<kube::DiscoveryClient>(kube_),
                             stream_,
                             md,
                             {{"qalm.example/grvs-proxy-support", "false"}},
                             nullptr,
                             [this](const Context&, const std::string&, const std::string& reason,
                                    const std::string&, const std::vector<std::string>&) {
                               // Keeps only the reason; a pass without errors is expected to leave
                               // the list empty.
                               events_.push_back(reason);
                               return Status();
                             }});
  }

  // Takes capacities as Kubernetes quantities, such as "500m" CPU or "1Gi" memory. Callers append
  // the namespace to the name, because node names are shared by the whole cluster.
  void CreateNode(const std::string& name, const std::string& cpu, const std::string& memory) {
    Unstructured node(json{{"apiVersion", "v1"}, {"kind", "Node"}, {"metadata", {{"name", name}}}});
    auto created = kube_->Create(Context::Background(), kNodes, "", node);
    ASSERT_TRUE(created.ok()) << created.status().message();
    // Edits the object returned by Create rather than the local one, so the status write carries
    // the resourceVersion the server assigned.
    created->content()["status"] = {{"capacity", {{"cpu", cpu}, {"memory", memory}}},
                                    {"nodeInfo", {{"kubeletVersion", "v9.9"}}}};
    ASSERT_TRUE(kube_->UpdateStatus(Context::Background(), kNodes, "", *created).ok());
  }

  // Reads the Agent afresh on each call. A failed read marks the test as failed but does not end
  // it, and the caller gets an empty object.
  Unstructured Agent() {
    auto a = kube_->Get(Context::Background(), controller::constants::AgentGVR(), ns_, kAgentName);
    EXPECT_TRUE(a.ok()) << a.status().message();
    return a.ok() ? *a : Unstructured();
  }

  std::string ns_;
  kube::ClientConfig cfg_;
  std::shared_ptr<kube::Client> kube_;
  std::shared_ptr<HookedClient> client_;
  std::shared_ptr<FakeStream> stream_ = std::make_shared<FakeStream>();
  Context detach_ = Context::Background();
  std::vector<std::string> events_;
  std::shared_ptr<AgentHandler> handler_;
};

// A construction step that fails makes the constructor's error, its
// message before the cause, and nothing is thrown.
TEST_F(AgentHandlerTest, ConstructionStepErrorIsReturned) {
  // With this file present the namespace could be found without the environment variable, and the
  // error expected below would not occur.
  if (std::filesystem::exists(std::string(kube::kServiceAccountNamespaceFile))) {
    GTEST_SKIP() << "runs in a pod: the pod namespace is always there";
  }
  // Copied into a string because the pointer from getenv need not stay valid once the variable is
  // unset.
  std::optional<std::string> saved;
  if (const char* v = std::getenv("POD_NAMESPACE")) saved = v;
  unsetenv("POD_NAMESPACE");
  platform::manager::ManagerOptions opts;
  opts.metrics_bind_address = "0";
  auto mgr = platform::manager::Manager::New(cfg_, opts);
  ASSERT_TRUE(mgr.ok()) << mgr.status().message();
  auto made = NewHandler(
      Context::Background(), **mgr, [] {}, {}, "uid-1", stream_, platform::log_::Logger());
  // Restored before the first assertion on the result, since a failing ASSERT returns at once and
  // would leave the variable unset for later tests.
  if (saved) setenv("POD_NAMESPACE", saved->c_str(), 1);
  ASSERT_FALSE(made.ok());
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this text; the cause after it is left open.
  EXPECT_EQ(made.status().message().rfind(
                "error getting pod namespace: not running in-cluster, please set environment "
                "variable 'POD_NAMESPACE': ",
                0),
            0u)
      << made.status().message();
}

// Starts without an Agent, so the pass must create it as well as label, annotate and fill it.
TEST_F(AgentHandlerTest, CreatesTheAgentAndFillsItsStatus) {
  CreateNode("node-a-" + ns_, "4", "8589935104");  // 8 GiB + 512 bytes
  CreateNode("node-b-" + ns_, "500m", "1Gi");
  ASSERT_TRUE(handler_->Handle(Context::Background()).ok());
  Unstructured a = Agent();
  EXPECT_EQ(a.GetLabels().at("qalm.example/managed"), "true");
  EXPECT_EQ(a.GetAnnotations().at("qalm.example/grvs-proxy-support"), "false");
  const json& md = a.content()["status"]["metadata"];
  EXPECT_EQ(a.content()["status"]["status"], 4);
  // CPUs are summed in thousandths: 4 gives 4000 and "500m" gives 500.
  EXPECT_EQ(md["vcpuCount"], 4500);
  // Memory is in whole MiB: 8589935104 bytes are 8192 MiB and 512 bytes, and the rest is dropped.
  // "1Gi" adds 1024.
  EXPECT_EQ(md["physicalMemory"], 8192 + 1024);
  EXPECT_EQ(md["cloudProvider"], 5);
  EXPECT_EQ(md["kubernetesProvider"], (json{{"type", 1}, {"version", "3.1"}}));
  EXPECT_EQ(md["defaultStorageClasses"], (json{"fast"}));
  // The version comes from the running API server, so only its beginning can be fixed here.
  EXPECT_TRUE(md["kubeServerVersion"].get<std::string>().rfind("v1.", 0) == 0) << md;
  EXPECT_EQ(client_->pages_limit, 300);
  EXPECT_TRUE(events_.empty());
  // Nodes outlive the test's namespace, and any left over would be counted in the exact totals of
  // other tests.
  for (const char* n : {"node-a-", "node-b-"}) {
    (void)kube_->Delete(Context::Background(), kNodes, "", n + ns_, {});
  }
}

// A node of "9E" CPUs and another, each on a page of its own: the total
// holds at the 64-bit bound instead of wrapping negative.
TEST_F(AgentHandlerTest, NodeTotalsSaturateAcrossPages) {
  // "9E" is 9e18 CPUs, or 9e21 thousandths, far above the 64-bit maximum of about 9.22e18. "8Ei"
  // is 2^63 bytes, one more than that maximum.
  CreateNode("node-a-" + ns_, "9E", "8Ei");
  CreateNode("node-b-" + ns_, "1", "1Gi");
  // One node per page makes the sum carry over from one page to the next, which is where the
  // overflow would happen.
  client_->page_limit = 1;
  ASSERT_TRUE(handler_->Handle(Context::Background()).ok());
  Unstructured a = Agent();
  const json& md = a.content()["status"]["metadata"];
  EXPECT_EQ(md["vcpuCount"], std::numeric_limits<int64_t>::max());
  // Each node is converted to MiB before the sum: the first is held at the maximum byte count and
  // divided, then 1024 is added for the second. Adding the bytes first would have lost those 1024
  // at the bound.
  EXPECT_EQ(md["physicalMemory"], std::numeric_limits<int64_t>::max() / 1048576 + 1024);
  for (const char* n : {"node-a-", "node-b-"}) {
    (void)kube_->Delete(Context::Background(), kNodes, "", n + ns_, {});
  }
}

// Another writer sets spec.detach, status.health, a condition and a label
// between the pass's read and its update: all survive, and the detach runs.
TEST_F(AgentHandlerTest, ChangesOfOtherWritersSurviveAndTheDetachRuns) {
  // The Agent exists before the pass, with a label and a spec field the handler does not own, so
  // the test can tell an update from a replacement.
  Unstructured a(json{{"apiVersion", "clusters.qalm.example/v1alpha1"},
                      {"kind", "Agent"},
                      {"metadata", {{"name", kAgentName}, {"labels", {{"keep", "x"}}}}},
                      {"spec", {{"detach", false}, {"namespace", "n"}}}});
  ASSERT_TRUE(kube_->Create(Context::Background(), controller::constants::AgentGVR(), ns_, a).ok());
  // Runs inside the handler's first update, after its read. The object the handler is about to
  // send is then out of date, so the server rejects it with a conflict and the handler must start
  // again from a fresh copy. The ASSERTs inside return from the lambda only.
  client_->before_update = [&] {
    Unstructured cur = Agent();
    cur.content()["spec"]["detach"] = true;
    cur.content()["metadata"]["labels"]["other"] = "y";
    ASSERT_TRUE(
        kube_->Update(Context::Background(), controller::constants::AgentGVR(), ns_, cur).ok());
    // Read again because the update above changed the resourceVersion; writing the status with the
    // earlier copy would itself conflict.
    cur = Agent();
    cur.content()["status"]["health"] = 3;
    // The conditions are an object keyed by condition type, not a list.
    cur.content()["status"]["conditions"] = {{"Ready", {{"type", "Ready"}, {"status", "True"}}}};
    ASSERT_TRUE(
        kube_->UpdateStatus(Context::Background(), controller::constants::AgentGVR(), ns_, cur)
            .ok());
  };
  ASSERT_TRUE(handler_->Handle(Context::Background()).ok());
  Unstructured after = Agent();
  EXPECT_EQ(after.content()["spec"]["detach"], true);
  EXPECT_EQ(after.content()["spec"]["namespace"], "n");
  EXPECT_EQ(after.GetLabels().at("keep"), "x");
  EXPECT_EQ(after.GetLabels().at("other"), "y");
  EXPECT_EQ(after.content()["status"]["health"], 3);
  EXPECT_EQ(after.content()["status"]["conditions"]["Ready"]["status"], "True");
  EXPECT_FALSE(detach_.Done());  // this pass read detach false

  // The modification is forwarded and asks for a pass, which detaches.
  bool stopped = false;
  auto stop = [&] { stopped = true; };
  // ADDED is neither forwarded nor asks for a pass, even though this object already has detach
  // set.
  EXPECT_FALSE(handler_->HandleWatchEvent(Context::Background(), {"ADDED", after}, stop));
  EXPECT_TRUE(stream_->sent.empty());
  // The result is true because the spec asks for the detach and no pass has recorded it yet.
  EXPECT_TRUE(handler_->HandleWatchEvent(Context::Background(), {"MODIFIED", after}, stop));
  ASSERT_EQ(stream_->sent.size(), 1u);
  const auto& e = stream_->sent[0].event();
  EXPECT_EQ(e.cluster_id(), "uid-1");
  EXPECT_EQ(e.event_type(), pkg::event::stream::ingest::MODIFIED);
  EXPECT_EQ(e.resource_type().resource(), "agents");
  // The object is sent whole, as the plain JSON dump of what the watch delivered.
  EXPECT_EQ(e.object_json(), after.content().dump());
  // This pass reads detach as true: it cancels the detach context and writes the new status, and
  // again leaves the other writer's health value alone.
  ASSERT_TRUE(handler_->Handle(Context::Background()).ok());
  EXPECT_TRUE(detach_.Done());
  EXPECT_EQ(Agent().content()["status"]["status"], 8);
  EXPECT_EQ(Agent().content()["status"]["health"], 3);
  EXPECT_TRUE(handler_->has_detached());
  // Once the detach is recorded, a modification is still forwarded, hence the second request, but
  // it asks for no further pass and stops the watcher.
  EXPECT_FALSE(handler_->HandleWatchEvent(Context::Background(), {"MODIFIED", Agent()}, stop));
  EXPECT_TRUE(stopped);
  EXPECT_EQ(stream_->sent.size(), 2u);
}

// The Agent handler's watch as start-up builds it, against the real API
// server: only the Agent of its name, ADDED first on every watch, a new
// watch at once after the server ends one (here after a second), and the
// watcher ends once the detach has been written.
TEST_F(AgentHandlerTest, WatcherOnTheAPIServer) {
  // The second Agent is there to be filtered out; without the field selector its events would show
  // up in the list checked at the end.
  for (const char* name : {kAgentName, "other-agent"}) {
    Unstructured a(json{{"apiVersion", "clusters.qalm.example/v1alpha1"},
                        {"kind", "Agent"},
                        {"metadata", {{"name", name}}},
                        {"spec", {{"detach", false}}}});
    ASSERT_TRUE(
        kube_->Create(Context::Background(), controller::constants::AgentGVR(), ns_, a).ok());
  }
  kube::ListOptions opts;
  opts.field_selector = std::string("metadata.name=") + kAgentName;
  // Makes the server end each watch after a second, so the test sees a renewed watch without a
  // long wait.
  opts.timeout_seconds = 1;
  auto factory =
      NewDynamicWatcherFactory(kube_->config(), controller::constants::AgentGVR(), ns_, opts);
  ASSERT_TRUE(factory.ok()) << factory.status().message();
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  // Notes the event, then hands it to the real callback. The inner scope releases the lock first,
  // so it is not held while the handler sends.
  auto watcher = NewWatcher(*factory, [&](const Context& c, const kube::WatchEvent& e,
                                          const std::function<void()>& stop) {
    {
      std::lock_guard<std::mutex> l(mu);
      seen.emplace_back(e.type, e.object.GetName());
    }
    return handler_->HandleWatchEvent(c, e, stop);
  });
  // Returns a copy taken under the lock, because the watcher's thread keeps appending while the
  // test looks.
  auto seen_now = [&] {
    std::lock_guard<std::mutex> l(mu);
    return seen;
  };
  auto added = [&] {
    size_t n = 0;
    for (const auto& [type, name] : seen_now()) n += type == "ADDED";
    return n;
  };
  auto run = std::async(std::launch::async, [&] { return watcher->Run(Context::Background()); });
  auto eventually = [](const std::function<bool()>& f) {
    return platform::testing::Eventually(f, std::chrono::seconds(6));
  };
  // The Agent was created only once, so a second ADDED can come only from a second watch.
  ASSERT_TRUE(eventually([&] { return added() >= 2; }));
  ASSERT_EQ(seen_now().front(), (std::pair<std::string, std::string>{"ADDED", kAgentName}));

  Unstructured cur = Agent();
  cur.content()["spec"]["detach"] = true;
  ASSERT_TRUE(
      kube_->Update(Context::Background(), controller::constants::AgentGVR(), ns_, cur).ok());
  // The modification has left one request for a pass in the watcher's channel. No runnable loop
  // reads it here, so the test runs the pass itself on the next line.
  ASSERT_TRUE(eventually([&] { return watcher->Notify()->size() == 1; }));
  ASSERT_TRUE(handler_->Handle(Context::Background()).ok());
  EXPECT_TRUE(detach_.Done());
  // A change seen after the detach was written ends the watcher.
  cur = Agent();
  cur.content()["metadata"]["labels"]["after"] = "detach";
  ASSERT_TRUE(
      kube_->Update(Context::Background(), controller::constants::AgentGVR(), ns_, cur).ok());
  // A bounded wait, so that a watcher that fails to stop is reported as a failed assertion here.
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  for (const auto& [type, name] : seen_now()) EXPECT_EQ(name, kAgentName) << type;
  std::lock_guard<std::mutex> l(stream_->mu);
  // Only a lower bound: the pass's own writes to the Agent are modifications too, and how many are
  // seen before the watcher stops depends on timing.
  EXPECT_GE(stream_->sent.size(), 2u);
}

// The stream of an unreachable control plane: a send waits (reconnecting)
// until its context ends or the stream is closed.
class UnreachableStream : public pkg::event::stream::Stream {
 public:
  // Does not wake the waiting sends; they notice the count at their next check, within about 10
  // ms. The count also lets a test see how often the stream was closed.
  void Close() override {
    std::lock_guard<std::mutex> l(mu_);
    ++closes_;
  }
  // Without a context of its own, such a send ends only when the stream is closed.
  Status Send(const pkg::event::stream::ingest::PutEventsRequest& req) override {
    return Send(Context::Background(), req);
  }
  Status Send(const Context& ctx, const pkg::event::stream::ingest::PutEventsRequest&) override {
    // The wait below releases this lock while it sleeps, so Close and the counters stay usable
    // during a stuck send. It polls because the end of the context does not signal the condition
    // variable.
    std::unique_lock<std::mutex> l(mu_);
    // Counted on entry, with returned_ counted on exit, so sends above returned means that a send
    // is still stuck.
    ++sends_;
    while (closes_ == 0 && !ctx.Done()) cv_.wait_for(l, std::chrono::milliseconds(10));
    ++returned_;
    return Status::Error("could not connect to QALM endpoint");
  }
  int sends() const {
    std::lock_guard<std::mutex> l(mu_);
    return sends_;
  }
  int returned() const {
    std::lock_guard<std::mutex> l(mu_);
    return returned_;
  }
  int closes() const {
    std::lock_guard<std::mutex> l(mu_);
    return closes_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int sends_ = 0, returned_ = 0, closes_ = 0;
};

// A manager failure while the control plane is unreachable and the handler
// is sending: the manager ends, and the handler's send ends with its run and
// its stream is closed, without the caller closing it.
TEST_F(AgentHandlerTest, AManagerFailureDuringAnOutageEnds) {
  // The test's namespace is the pod's for the whole run.
  struct PodNamespace {
    // Restoring in the destructor covers the early returns of the ASSERTs too. Being declared
    // first, the object is destroyed last, after the future of the manager's run, whose destructor
    // waits for that run.
    explicit PodNamespace(const std::string& ns) {
      if (const char* v = std::getenv("POD_NAMESPACE")) saved = v;
      setenv("POD_NAMESPACE", ns.c_str(), 1);
    }
    ~PodNamespace() {
      if (saved) {
        setenv("POD_NAMESPACE", saved->c_str(), 1);
      } else {
        unsetenv("POD_NAMESPACE");
      }
    }
    std::optional<std::string> saved;
  } pod_namespace(ns_);
  // Must exist before NewHandler is called. Its resource_uid matches the cluster uid passed there.
  Unstructured stack(json{{"apiVersion", "v1"},
                          {"kind", "ConfigMap"},
                          {"metadata", {{"name", "stack-config"}}},
                          {"data", {{"resource_uid", "uid-1"}, {"cluster_name", "c1"}}}});
  ASSERT_TRUE(kube_->Create(Context::Background(), {"", "v1", "configmaps"}, ns_, stack).ok());
  platform::manager::ManagerOptions opts;
  opts.metrics_bind_address = "0";
  opts.graceful_shutdown_timeout = std::chrono::milliseconds(200);
  auto mgr = platform::manager::Manager::New(cfg_, opts);
  ASSERT_TRUE(mgr.ok()) << mgr.status().message();
  auto stream = std::make_shared<UnreachableStream>();
  auto made = NewHandler(
      Context::Background(), **mgr, [] {}, {}, "uid-1", stream, platform::log_::Logger());
  ASSERT_TRUE(made.ok()) << made.status().message();
  ASSERT_TRUE((*mgr)->Add(*made).ok());
  // Fails once the handler is stuck in its send.
  ASSERT_TRUE((*mgr)
                  ->Add(platform::manager::RunnableFunc(
                      [&](const Context& ctx) {
                        // Holds the failure back until a send has begun; the context check lets
                        // this runnable end if the manager stops for another reason.
                        while (stream->sends() == 0 && !ctx.Done()) {
                          ctx.WaitFor(std::chrono::milliseconds(10));
                        }
                        return Status::Error("manager failure");
                      },
                      false))
                  .ok());
  // The context is never cancelled, so only the failing runnable can bring the manager down.
  auto run = std::async(std::launch::async, [&] { return (*mgr)->Start(Context::Background()); });
  // Modifications of the Agent until one is being sent.
  int touches = 0;
  // The result is not checked here; if no send begins in time, the assertion on sends() below
  // reports it.
  platform::testing::Eventually(
      [&] {
        if (stream->sends() > 0) return true;
        auto a =
            kube_->Get(Context::Background(), controller::constants::AgentGVR(), ns_, kAgentName);
        // The read fails until the handler's first pass has created the Agent, and the next round
        // simply tries again.
        if (a.ok()) {
          // A new value each time, because an update that changes nothing produces no MODIFIED
          // event. A conflict with the handler's own writes is ignored, as the next round reads
          // afresh.
          a->content()["metadata"]["labels"]["touch"] = std::to_string(++touches);
          (void)kube_->Update(Context::Background(), controller::constants::AgentGVR(), ns_, *a);
        }
        return stream->sends() > 0;
      },
      std::chrono::seconds(15));
  const bool ended = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // The manager may end slightly before the send on its other thread returns, so the send gets a
  // little more time.
  platform::testing::Eventually([&] { return stream->returned() >= stream->sends(); });
  const bool send_returned = stream->sends() > 0 && stream->returned() == stream->sends();
  // Read before the test closes the stream itself, which would add one to the count.
  const int closes = stream->closes();
  stream->Close();  // lets a stuck send go, so that the test fails, not hangs
  ASSERT_GT(stream->sends(), 0) << "no modification was sent";
  ASSERT_TRUE(ended) << "the manager did not end";
  // Reached only when the run has ended, so get() does not block. The manager passes on the
  // runnable's own error.
  EXPECT_EQ(run.get().message(), "manager failure");
  EXPECT_TRUE(send_returned) << "the send outlived the handler's run";
  EXPECT_EQ(closes, 1);
}

// Names must match whole and in case: "Corvane Ebrisk" is also the start of two longer names with
// other numbers, and its lower-case form gives 0, as does an empty name.
TEST(K8sProviderTypeTest, Table) {
  const std::pair<const char*, int> cases[] = {
      {"Corvane Ebrisk", 1},
      {"Corvane Ebrisk Service", 2},
      {"Corvane Ebrisk Hosted", 3},
      {"Corvane Sorvik Community Edition", 4},
      {"Corvane Managed Kubernetes Service", 5},
      {"corvane ebrisk", 0},
      {"", 0},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(GetK8sProviderType(name), want) << name;
}

}  // namespace
}  // namespace agent::pkg::updater_agent::runnable::agent
