/*
 * Runs the sink stage against a test API server and a fake event stream, and checks both of its
 * results: the health events it sends and the status it writes to the `cluster-agent` object. The
 * fixture builds one fixed aggregation output, and a test alters it, the stream or the Agent
 * before it runs a stage. The stage reaches the API server through a wrapper that counts status
 * writes and can force conflicts, while the tests read and seed the Agent through the plain
 * client. The last part needs no cluster: it checks the percentage arithmetic, a run without
 * input, and the replay of events over a real stream after that stream ends.
 */
#include "agent/pkg/cluster-health-extension/sink/sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "agent/pkg/cluster-health-extension/apis/v1alpha1/register.h"
#include "agent/pkg/cluster-health-extension/testing/fake_stream.h"
#include "extension-framework/pkg/pelagon/testing/fake_reader.h"
#include "platform/context/testing/eventually.h"
#include "platform/kube/dynamic_rest_mapper.h"
#include "platform/kube/errors.h"
#include "platform/log/testing/capture.h"
#include "platform/log/testing/log_capture.h"
#include "test/cluster/fixture.h"
#include "test/controlplane/certs.h"
#include "test/controlplane/server.h"

namespace agent::pkg::cluster_health_extension::sink {
namespace {

namespace kube = platform::kube;
using platform::Context;
using platform::Result;
using platform::manager::Json;
using testing::FakeStream;
using ::testing::HasSubstr;
using types::Quantity;

const kube::GroupVersionResource kAgents{"clusters.qalm.example", "v1alpha1", "agents"};

Quantity Q(const char* s) { return *Quantity::Parse(s); }

// Forwards to the API server; before each of the next `conflicts` status
// writes another writer changes the Agent, so the write meets a real
// conflict.
class ConcurrentWriter : public kube::Client {
 public:
  explicit ConcurrentWriter(std::shared_ptr<kube::Client> c) : c_(std::move(c)) {}
  // How many of the coming status writes shall meet a conflict. A test sets it, and UpdateStatus
  // counts it down, so 1 fails the first attempt and lets the second through.
  std::atomic<int> conflicts{0};
  // Counts attempts rather than successes: it rises before the write is forwarded, so an attempt
  // refused with a conflict is included.
  std::atomic<int> status_writes{0};
  // Gives the label a new value at each patch. A merge patch that changes nothing would leave the
  // resourceVersion as it was, and then no conflict would follow.
  std::atomic<int> patches{0};

  Result<kube::Unstructured> UpdateStatus(const Context& ctx, const kube::GroupVersionResource& gvr,
                                          const std::string& ns, const kube::Unstructured& obj,
                                          const kube::UpdateOptions& opts) override {
    ++status_writes;
    if (conflicts > 0) {
      --conflicts;
      // The patch goes through `c_` and changes a label alone, so the status the tests compare is
      // untouched. It raises the object's resourceVersion on the server; `obj` still carries the
      // older one, and the API server therefore refuses the write below.
      auto s = c_->Patch(
          ctx, gvr, ns, obj.GetName(), kube::PatchType::kMerge,
          R"({"metadata":{"labels":{"other-writer":")" + std::to_string(++patches) + R"("}}})");
      // A patch that fails is returned in place of the write's result, so a broken setup doesn't
      // pass for a write without conflict.
      if (!s.ok()) return s.status();
    }
    return c_->UpdateStatus(ctx, gvr, ns, obj, opts);
  }
  // From here on the calls are forwarded unchanged: conflicts are made and writes counted in
  // UpdateStatus alone.
  Result<kube::Unstructured> Get(const Context& ctx, const kube::GroupVersionResource& gvr,
                                 const std::string& ns, const std::string& name,
                                 const kube::GetOptions& opts, const std::string& sub) override {
    return c_->Get(ctx, gvr, ns, name, opts, sub);
  }
  Result<kube::UnstructuredList> List(const Context& ctx, const kube::GroupVersionResource& gvr,
                                      const std::string& ns,
                                      const kube::ListOptions& opts) override {
    return c_->List(ctx, gvr, ns, opts);
  }
  Result<std::string> ListPages(const Context& ctx, const kube::GroupVersionResource& gvr,
                                const std::string& ns, const kube::ListOptions& opts,
                                const kube::PageFunc& page) override {
    return c_->ListPages(ctx, gvr, ns, opts, page);
  }
  Result<std::unique_ptr<kube::WatchStream>> Watch(const Context& ctx,
                                                   const kube::GroupVersionResource& gvr,
                                                   const std::string& ns,
                                                   const kube::ListOptions& opts) override {
    return c_->Watch(ctx, gvr, ns, opts);
  }
  Result<kube::Unstructured> Create(const Context& ctx, const kube::GroupVersionResource& gvr,
                                    const std::string& ns, const kube::Unstructured& obj,
                                    const kube::CreateOptions& opts) override {
    return c_->Create(ctx, gvr, ns, obj, opts);
  }
  Result<kube::Unstructured> Update(const Context& ctx, const kube::GroupVersionResource& gvr,
                                    const std::string& ns, const kube::Unstructured& obj,
                                    const kube::UpdateOptions& opts) override {
    return c_->Update(ctx, gvr, ns, obj, opts);
  }
  Result<kube::Unstructured> Patch(const Context& ctx, const kube::GroupVersionResource& gvr,
                                   const std::string& ns, const std::string& name,
                                   kube::PatchType type, std::string_view data,
                                   const kube::PatchOptions& opts,
                                   const std::string& sub) override {
    return c_->Patch(ctx, gvr, ns, name, type, data, opts, sub);
  }
  platform::Status Delete(const Context& ctx, const kube::GroupVersionResource& gvr,
                          const std::string& ns, const std::string& name,
                          const kube::DeleteOptions& opts) override {
    return c_->Delete(ctx, gvr, ns, name, opts);
  }
  platform::Status DeleteCollection(const Context& ctx, const kube::GroupVersionResource& gvr,
                                    const std::string& ns, const kube::DeleteOptions& opts,
                                    const kube::ListOptions& lo) override {
    return c_->DeleteCollection(ctx, gvr, ns, opts, lo);
  }
  Result<kube::Unstructured> CreateSubresource(const Context& ctx,
                                               const kube::GroupVersionResource& gvr,
                                               const std::string& ns, const std::string& name,
                                               const std::string& sub,
                                               const kube::Unstructured& body,
                                               const kube::CreateOptions& opts) override {
    return c_->CreateSubresource(ctx, gvr, ns, name, sub, body, opts);
  }
  Result<std::string> GetRaw(const Context& ctx, const std::string& path) override {
    return c_->GetRaw(ctx, path);
  }
  const kube::ClientConfig& config() const override { return c_->config(); }

 private:
  std::shared_ptr<kube::Client> c_;
};

// Fixture that owns the input, the clients, the stream and the log capture a stage works with. The
// stages get pointers to these members, so a test can change the data between building a stage and
// running it.
class SinkTest : public test::cluster::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    // The Agent type must exist on the server before a test creates an Agent, so its definition is
    // installed ahead of the clients.
    ASSERT_TRUE(cluster().InstallCRDs({AGENT_SOURCE_DIR "/deploy-crds/10-agents.yaml"}).ok());
    auto cfg = kube::LoadClientConfig(cluster().admin_kubeconfig_path());
    ASSERT_TRUE(cfg.ok());
    auto api = kube::NewClient(*cfg);
    ASSERT_TRUE(api.ok());
    api_ = *api;
    // Two routes lead to one server. The stage's client is built on `writer_`, so its status
    // writes are counted; CreateAgent and AgentStatus use `api_`, so seeding and reading leave the
    // counter alone.
    writer_ = std::make_shared<ConcurrentWriter>(api_);
    auto scheme = std::make_shared<platform::manager::Scheme>();
    ASSERT_TRUE(apis::v1alpha1::AddToScheme(*scheme).ok());
    auto mapper = kube::DynamicRESTMapper::New(Context::Background(), api_);
    ASSERT_TRUE(mapper.ok());
    client_ = std::make_shared<platform::manager::Client>(writer_, *mapper, scheme, nullptr);
    // Debug level, so that Logged() can find a message whatever level the stage writes it at.
    log_ = platform::log_::Logger(capture_, platform::log_::Level::kDebug,
                                  platform::log_::Format::kJSON);
    Fill();
  }

  // Two nodes, etcd-0 healthy and the scheduler and controller manager
  // unsupported for the server version, two namespaces, one workload.
  void Fill() {
    types::Node a;
    a.name = "node-a";
    a.namespace_ = ns();
    a.role = "MASTER";
    a.health = "HEALTHY";
    a.rid = "a:b:c";
    // The order is requests, limits, allocatable, capacity, as the expected node status in the
    // first test shows. The zero allocatable memory below is a valid input that has to come out as
    // "0".
    a.cpu = {Q("1500m"), Q("2"), Q("2"), Q("4")};
    a.memory = {Q("64Mi"), Q("128Mi"), Q("0"), Q("1Gi")};
    a.num_of_pods = 2;
    a.total_num_of_pods = 3;
    a.timestamp = 11;
    a.kubelet_version = "v1.29.0";
    a.resource_version = "42";
    // Copied after `a` is complete, so the nodes differ in name, role and health alone. The empty
    // health of `b` is the case that must be reported as UNKNOWN.
    types::Node b = a;
    b.name = "node-b";
    b.role = "WORKER";
    b.health = "";
    nodes_ = {{a.name, a}, {b.name, b}};
    types::Namespace n1;
    n1.namespace_ = "default";
    n1.rid = "a:b:c";
    // Requests, then limits. Memory is left unset, and the first test expects it to be sent as "0"
    // rather than left out.
    n1.cpu = {Q("100m"), Q("200m")};
    n1.num_of_pods = 1;
    namespaces_ = {{"default", n1}, {"kube-system", n1}};
    types::Workload w;
    w.resource_name = "web";
    w.namespace_ = "default";
    w.kind = "Deployment";
    w.num_of_pods = 3;
    workloads_ = {w};
    auto cs = std::make_shared<aggregation::ResourceComponentStatuses>();
    // Makes the list present before it is filled. An absent list is a different case from an empty
    // one, and NoAgentWriteWithoutComponentStatusList resets it to get there.
    cs->list.emplace();
    auto item = [](const std::string& name, const std::string& rating, const std::string& msg) {
      aggregation::ResourceComponentStatus r;
      r.component_status.metadata.name = name;
      r.status = rating;
      r.message = msg;
      return r;
    };
    // The order matters, since the first test reads the scheduler at index 1. The last item has a
    // name the stage doesn't know: it is still sent as an event, but it is logged and gets no
    // place in the Agent.
    cs->list->push_back(item("etcd-0", "True", "Healthy"));
    cs->list->push_back(item("scheduler", "Unsupported", "unsupported"));
    cs->list->push_back(item("controller-manager", "Unsupported", "unsupported"));
    cs->list->push_back(item("kube-scheduler", "True", "Healthy"));
    cluster_ = std::make_shared<aggregation::ResourceCluster>();
    cluster_->rid = "a:b:c";
    // The order here is requests, capacity, allocatable, unlike the node's. The Agent's percentage
    // is taken of the allocatable amount: 1500m of 2 gives 75, whereas 1500m of the capacity 4
    // would give 37.
    cluster_->cpu = {Q("1500m"), Q("4"), Q("2")};
    cluster_->memory = {Q("64Mi"), Q("1Gi"), Q("0")};
    cluster_->node_count = 2;
    cluster_->control_plane_node_count = 1;
    cluster_->worker_node_count = 1;
    // The two pod counts differ on purpose: the cluster event carries both, 4 and 6, while the
    // Agent's podCount must be the total, 6.
    cluster_->total_pod_count = 6;
    cluster_->pod_count = 4;
    cluster_->overall_health = {aggregation::kWarning, "1 node is in WARNING state.",
                                aggregation::Timestamp{1234, 0}};
    // Plain pointers into the fixture, not copies. The maps have to outlive the stage, and an edit
    // such as the one to `nodes_["node-b"]` is seen by the next Run.
    agg_.nodes = &nodes_;
    agg_.namespaces = &namespaces_;
    agg_.workloads = &workloads_;
    agg_.component_status = cs;
    agg_.cluster = cluster_;
  }

  // Builds a stage over the shared input. Waits of one to two milliseconds keep the retries quick,
  // and `max_retries` of 5 allows six attempts: the first write and five more.
  std::unique_ptr<Stage> NewStage(bool workloads = true) {
    Input in;
    in.aggregation_output = &agg_;
    in.cluster_id = "a:b:c";
    in.namespace_ = ns();
    in.connections = std::make_shared<Connections>(Connections{client_, stream_});
    Options o;
    platform::backoff::Policy p;
    p.initial_interval = std::chrono::milliseconds(1);
    p.max_interval = std::chrono::milliseconds(2);
    p.max_retries = 5;
    o.agent_write_backoff = platform::backoff::NewFactory(p);
    return NewSinkStage(log_, in, workloads, Context::Background(), o);
  }

  // Creates the Agent and then sets its status in a second write, because the API server drops a
  // status given at creation when the type has a status subresource. `got` is reused for that
  // write, as it carries the resourceVersion the server assigned.
  void CreateAgent(const std::string& status = "{}") {
    auto obj = kube::Unstructured::FromJSON(
        R"({"apiVersion":"clusters.qalm.example/v1alpha1","kind":"Agent","metadata":{"name":"cluster-agent"}})");
    auto got = api_->Create(Context::Background(), kAgents, ns(), *obj);
    ASSERT_TRUE(got.ok()) << got.status().message();
    got->content()["status"] = Json::parse(status);
    ASSERT_TRUE(api_->UpdateStatus(Context::Background(), kAgents, ns(), *got).ok());
  }
  Json AgentStatus() {
    auto got = api_->Get(Context::Background(), kAgents, ns(), "cluster-agent");
    EXPECT_TRUE(got.ok());
    // An Agent without a status reads as an empty object, while a failed read gives a null value,
    // so the two don't compare equal.
    return got.ok() ? got->content().value("status", Json::object()) : Json();
  }
  std::vector<std::string> Logs() { return capture_->records(); }
  bool Logged(const std::string& text) {
    for (const auto& r : capture_->records()) {
      if (r.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Groups the sent objects by resource name and keeps the order of sending within a group, which
  // the tests use when they index into it. The checks common to the events, such as type, cluster
  // id and group, are made here once.
  std::map<std::string, std::vector<Json>> EventsByResource() {
    std::map<std::string, std::vector<Json>> out;
    for (const auto& r : stream_->Sent()) {
      EXPECT_EQ(r.event().event_type(), ingest::LISTED);
      EXPECT_EQ(r.event().cluster_id(), "a:b:c");
      EXPECT_EQ(r.event().resource_type().group(), "health.qalm.example");
      out[r.event().resource_type().resource()].push_back(Json::parse(r.event().object_json()));
    }
    return out;
  }

  // Created with the fixture, before SetUp hands it to `log_`. A test may run several stages, and
  // their lines gather in this one capture.
  std::shared_ptr<platform::log_::testing::CaptureOutput> capture_ =
      std::make_shared<platform::log_::testing::CaptureOutput>();
  platform::log_::Logger log_;
  std::shared_ptr<kube::Client> api_;
  std::shared_ptr<ConcurrentWriter> writer_;
  std::shared_ptr<platform::manager::Client> client_;
  std::shared_ptr<FakeStream> stream_ = std::make_shared<FakeStream>();
  std::map<std::string, types::Node> nodes_;
  std::map<std::string, types::Namespace> namespaces_;
  std::vector<types::Workload> workloads_;
  std::shared_ptr<aggregation::ResourceCluster> cluster_;
  aggregation::Output agg_;
};

// Runs one full cycle and compares the objects field by field, then checks how the Agent's status
// was merged.
TEST_F(SinkTest, SendsTheFiveKindsAndWritesTheAgent) {
  // These values are not part of the health data. They have to survive the write, which shows that
  // the stage merges into the existing status instead of replacing it.
  CreateAgent(R"({"status":4,"metadata":{"region":"kept","cloudProvider":5}})");
  auto stage = NewStage();
  ASSERT_TRUE(stage->Run(Context::Background()).ok());
  auto ev = EventsByResource();
  ASSERT_EQ(ev["aggregatednodes"].size(), 2u);
  ASSERT_EQ(ev["aggregatedcomponentstatuses"].size(), 4u);
  ASSERT_EQ(ev["aggregatedclusters"].size(), 1u);
  ASSERT_EQ(ev["aggregatednamespaces"].size(), 2u);
  ASSERT_EQ(ev["aggregatedworkloads"].size(), 1u);

  Json node = ev["aggregatednodes"][0];
  EXPECT_EQ(node["apiVersion"], "health.qalm.example/v1alpha1");
  EXPECT_EQ(node["kind"], "AggregatedNode");
  EXPECT_EQ(node["metadata"]["name"], "node-a");
  EXPECT_EQ(node["metadata"]["namespace"], ns());
  EXPECT_EQ(node["metadata"]["resourceVersion"], "42");
  EXPECT_EQ(node["spec"], Json::object());
  // Compared as a whole object, so an added, missing or renamed field fails the test. A text such
  // as "1500m" must also keep the form it was given in.
  Json want_status = {{"nodeName", "node-a"},
                      {"rid", "a:b:c"},
                      {"timestamp", 11},
                      {"role", "MASTER"},
                      {"kubeletVersion", "v1.29.0"},
                      {"nodeCPU",
                       {{"cpuRequest", "1500m"},
                        {"cpuLimits", "2"},
                        {"cpuAllocatable", "2"},
                        {"cpuCapacity", "4"}}},
                      {"nodeMemory",
                       {{"memoryRequest", "64Mi"},
                        {"memoryLimits", "128Mi"},
                        {"memoryAllocatable", "0"},
                        {"memoryCapacity", "1Gi"}}},
                      {"numberOfPods", 2},
                      {"totalNumberOfPods", 3},
                      {"health", "HEALTHY"},
                      {"message", ""},
                      {"error", ""}};
  EXPECT_EQ(node["status"], want_status);
  // A node without a health is reported UNKNOWN.
  EXPECT_EQ(ev["aggregatednodes"][1]["status"]["health"], "UNKNOWN");

  Json cl = ev["aggregatedclusters"][0];
  // The name is the cluster id with its colons turned into dots, since a colon isn't allowed in a
  // Kubernetes object name.
  EXPECT_EQ(cl["metadata"]["name"], "a.b.c");
  // The input does carry an overall health with a message. The event leaves both out, and they
  // show up in the Agent's status further down.
  EXPECT_FALSE(cl["status"].contains("overallHealth"));
  EXPECT_EQ(cl["status"]["message"], "");
  EXPECT_EQ(cl["status"]["clusterCPU"],
            (Json{{"cpuRequest", "1500m"}, {"cpuAllocatable", "2"}, {"cpuCapacity", "4"}}));
  EXPECT_EQ(cl["status"]["numberOfNodes"], 2);
  EXPECT_EQ(cl["status"]["numberOfPods"], 4);
  EXPECT_EQ(cl["status"]["totalNumberOfPods"], 6);

  Json nsobj = ev["aggregatednamespaces"][0]["status"];
  // The namespace fields are spelt in the plural, `cpuRequests`, where the node's and the
  // cluster's use `cpuRequest`. Readers of the events depend on the exact spelling.
  EXPECT_EQ(nsobj["namespaceCPU"], (Json{{"cpuRequests", "100m"}, {"cpuLimits", "200m"}}));
  EXPECT_EQ(nsobj["namespaceMemory"], (Json{{"memoryRequests", "0"}, {"memoryLimits", "0"}}));
  Json wl = ev["aggregatedworkloads"][0];
  EXPECT_FALSE(wl["metadata"].contains("resourceVersion"));
  EXPECT_EQ(wl["status"]["kind"], "Deployment");
  EXPECT_TRUE(wl["status"]["workloadCPU"].contains("cpuRequests"));
  Json cs = ev["aggregatedcomponentstatuses"][1]["status"];
  // The type stays "Healthy" even for a component whose status is "Unsupported"; the rating is in
  // `status`.
  EXPECT_EQ(cs["type"], "Healthy");
  EXPECT_EQ(cs["status"], "Unsupported");
  EXPECT_EQ(cs["name"], "scheduler");

  Json st = AgentStatus();
  // Health goes into the Agent as a number: the WARNING input must arrive as 2, and the "True"
  // rating of etcd-0 below as 1.
  EXPECT_EQ(st["health"], 2);
  EXPECT_EQ(st["status"], 4);
  EXPECT_EQ(st["metadata"]["region"], "kept");
  EXPECT_EQ(st["metadata"]["cloudProvider"], 5);
  const Json& ch = st["clusterHealth"];
  EXPECT_EQ(ch["message"], "1 node is in WARNING state.");
  EXPECT_EQ(ch["timestamp"]["seconds"], 1234);
  // etcd members form a list, as a cluster can have several, while the scheduler and the
  // controller manager are single objects.
  ASSERT_EQ(ch["etcdHealth"].size(), 1u);
  EXPECT_EQ(ch["etcdHealth"][0]["name"], "etcd-0");
  EXPECT_EQ(ch["etcdHealth"][0]["health"], 1);
  EXPECT_EQ(ch["schedulerHealth"]["name"], "scheduler");
  // Accepts a health of 0 as well as a missing field, so the check holds whether or not a zero is
  // written out.
  EXPECT_EQ(ch["schedulerHealth"].value("health", 0), 0);
  EXPECT_EQ(ch["controllerManagerHealth"]["message"], "unsupported");
  EXPECT_TRUE(Logged("received unknown component status name: kube-scheduler"));
  // 1500m of 2 cores is 1500 * 100 / 2000 = 75. For memory the allocatable amount is 0, and the
  // result below is "0" instead of a division by zero.
  EXPECT_EQ(st["metadata"]["clusterCPU"]["allocatedPercentage"], "75");
  EXPECT_EQ(st["metadata"]["clusterCPU"]["requests"], "1500m");
  EXPECT_EQ(st["metadata"]["clusterMemory"]["allocatedPercentage"], "0");
  EXPECT_EQ(st["metadata"]["podCount"], 6);
  EXPECT_EQ(st["metadata"]["masterNodeCount"], 1);
  EXPECT_EQ(st["metadata"]["workerNodeCount"], 1);
  EXPECT_EQ(st["metadata"]["namespacesCount"], 2);
}

// Either condition is enough to stop the write: the first case has state 6 with an ordinary
// health, the second state 4 with health 5.
TEST_F(SinkTest, AgentLeftAloneWhileDeletingOrOverLimit) {
  struct Case {
    const char* status;
    const char* log;
  } cases[] = {
      {R"({"status":6,"health":2})", "agent is in DELETING state, not patching instance"},
      {R"({"status":4,"health":5})", "agent health is in OVER_LIMIT state, not patching instance"},
  };
  for (const auto& c : cases) {
    (void)api_->Delete(Context::Background(), kAgents, ns(), "cluster-agent", {});
    // The name has to be free again, which is why the previous case's Agent is deleted first. In
    // the first pass there is nothing to delete, so the result of that call is ignored.
    CreateAgent(c.status);
    ASSERT_TRUE(NewStage()->Run(Context::Background()).ok());
    // The whole status is compared, so a stage that added `clusterHealth` or `metadata` and left
    // the two numbers alone would fail too.
    EXPECT_EQ(AgentStatus(), Json::parse(c.status)) << c.status;
    EXPECT_TRUE(Logged(c.log)) << c.status;
  }
}

TEST_F(SinkTest, ConflictsAreRetriedUpToSixAttempts) {
  CreateAgent();
  // One conflict: the first write is refused and the second succeeds, which makes two writes. To
  // succeed, the retry needs the Agent's newer resourceVersion.
  writer_->conflicts = 1;
  ASSERT_TRUE(NewStage()->Run(Context::Background()).ok());
  EXPECT_EQ(writer_->status_writes, 2);
  EXPECT_EQ(AgentStatus()["health"], 2);

  writer_->status_writes = 0;
  // More conflicts than the stage has attempts, so no write can get through. Run then gives up
  // after six and returns the conflict itself as its error.
  writer_->conflicts = 100;
  auto s = NewStage()->Run(Context::Background());
  EXPECT_TRUE(kube::IsConflict(s)) << s.message();
  EXPECT_EQ(writer_->status_writes, 6);
  EXPECT_TRUE(Logged("hit update conflict when populate overall cluster health to agent CR"));
}

// A missing Agent does not fail the cycle: Run succeeds and the events are sent. The same stage is
// run again afterwards, so it must not remember the Agent as missing.
TEST_F(SinkTest, MissingAgentIsLoggedAndTheNextCycleWritesIt) {
  auto stage = NewStage();
  ASSERT_TRUE(stage->Run(Context::Background()).ok());
  EXPECT_TRUE(Logged("populateOverallClusterHealth::failed to get agent instance on cluster"));
  EXPECT_EQ(EventsByResource()["aggregatednodes"].size(), 2u);
  CreateAgent();
  ASSERT_TRUE(stage->Run(Context::Background()).ok());
  EXPECT_EQ(AgentStatus()["health"], 2);
}

TEST_F(SinkTest, NoAgentWriteWithoutComponentStatusList) {
  CreateAgent(R"({"health":1})");
  // Drops the list but keeps the cluster's overall health, so it is the missing list alone that
  // holds the Agent write back.
  agg_.component_status->list.reset();
  ASSERT_TRUE(NewStage()->Run(Context::Background()).ok());
  EXPECT_EQ(AgentStatus(), Json::parse(R"({"health":1})"));
  EXPECT_EQ(EventsByResource()["aggregatedcomponentstatuses"].size(), 0u);
}

// Fails one send in the middle of a kind and checks that the remaining kinds, and the Agent write,
// still go ahead.
TEST_F(SinkTest, FailedSendEndsOnlyItsKind) {
  CreateAgent();
  stream_->FailCall(2);  // the second node
  auto stage = NewStage(/*workloads=*/false);
  ASSERT_TRUE(stage->Run(Context::Background()).ok());
  auto ev = EventsByResource();
  EXPECT_EQ(ev["aggregatednodes"].size(), 1u);
  EXPECT_EQ(ev["aggregatedcomponentstatuses"].size(), 4u);
  EXPECT_EQ(ev["aggregatedclusters"].size(), 1u);
  EXPECT_EQ(ev["aggregatednamespaces"].size(), 2u);
  // Uses count() because indexing the map would insert an empty entry.
  EXPECT_EQ(ev.count("aggregatedworkloads"), 0u);
  // One node was sent before the failure, yet the node list of the output is empty: a kind that
  // ends early records none of its objects there. The namespace list below, sent in full, has
  // both.
  EXPECT_TRUE(stage->GetOutput()->aggregated_node_list.empty());
  EXPECT_EQ(stage->GetOutput()->aggregated_namespace_list.size(), 2u);
  EXPECT_TRUE(Logged("sendNodeCRs:: error sending event"));
  EXPECT_EQ(AgentStatus()["health"], 2);
  stage->Cleanup();
  EXPECT_EQ(stage->GetOutput()->aggregated_cluster, nullptr);
}

// A record the JSON writer refuses (a text that is not UTF-8) is skipped
// alone, with its error; the others are still sent.
TEST_F(SinkTest, ARecordThatCannotBeWrittenIsSkippedAlone) {
  CreateAgent();
  // The byte 0xff can't occur in UTF-8 text, so this one record can't be written as JSON.
  nodes_["node-b"].kubelet_version = "v1.29\xff";
  ASSERT_TRUE(NewStage(/*workloads=*/false)->Run(Context::Background()).ok());
  auto ev = EventsByResource();
  ASSERT_EQ(ev["aggregatednodes"].size(), 1u);
  EXPECT_EQ(ev["aggregatednodes"][0]["metadata"]["name"], "node-a");
  EXPECT_EQ(ev["aggregatednamespaces"].size(), 2u);
  EXPECT_TRUE(Logged("sendNodeCRs::Failed to marshal unstructured node"));
}

// The percentage is requests * 100 / allocatable, without a fraction and as text: 1 of 3 gives
// "33", and 1Ti of 10000Ti, a hundredth of a percent, gives "0". An allocatable amount of zero
// gives "0". The result is not capped at 100, so 1 of 500m is "200". The text is in the short
// quantity form, which is why 90000000000000000 of 1, or 9 * 10^18 percent, reads "9E".
TEST(SinkUnitTest, Percentages) {
  struct Case {
    const char *req, *alloc, *want;
  } cases[] = {{"1500m", "2", "75"},
               {"1", "0", "0"},
               {"1", "500m", "200"},
               {"1", "3", "33"},
               {"64Mi", "0", "0"},
               {"0", "2", "0"},
               // Beyond about 8 EiB in milli-units: 10,000 nodes of 1Ti.
               {"5000Ti", "10000Ti", "50"},
               {"10000Ti", "10000Ti", "100"},
               {"20000Ti", "10000Ti", "200"},
               {"1Ti", "10000Ti", "0"},
               {"8Pi", "8Pi", "100"},
               {"9Pi", "3Pi", "300"},
               // Past the 64-bit bound the percentage holds there.
               {"9E", "1", "9223372036854775807"},
               {"9E", "1m", "9223372036854775807"},
               {"90000000000000000", "1", "9E"},
               {"922337203685477581", "10m", "9223372036854775807"}};
  for (const auto& c : cases) {
    EXPECT_EQ(AllocatedPercentage(Q(c.req), Q(c.alloc)), c.want) << c.req << "/" << c.alloc;
  }
}

TEST(SinkUnitTest, NoAggregationOutput) {
  // Neither the logger nor the connections are set up, so Run has to check for its input before it
  // uses them.
  auto stage = NewSinkStage({}, Input{}, false, Context::Background());
  EXPECT_EQ(stage->Run(Context::Background()).message(), "no aggregation output to process");
}

// Workload health objects are named by the resource alone, in the agent's
// namespace; two workloads of one name in two namespaces are still two
// objects to the stream's replay, and after a stream end both are written
// again. Over a real stream to the local control plane.
TEST(SinkReplayTest, WorkloadsOfOneNameInTwoNamespacesAreBothReplayed) {
  namespace pelagon = extension_framework::pkg::pelagon;
  namespace auth = extension_framework::pkg::auth;
  test::controlplane::TestCA ca{"cp"};
  test::controlplane::KeyPair leaf = ca.Leaf();
  test::controlplane::ControlPlaneServer server{{ca.Chain(leaf), leaf.key_pem, "", 0}};
  ASSERT_TRUE(server.Start().ok());
  // The process id keeps test processes that run at the same time from sharing one file.
  const std::string ca_path =
      ::testing::TempDir() + "/sink_test_ca_" + std::to_string(getpid()) + ".pem";
  // The temporary stream is closed at the end of this statement, so the certificate is fully on
  // disk before the event stream is opened.
  std::ofstream(ca_path) << ca.root().cert_pem;
  auto config = std::make_shared<pelagon::PelagonConfig>();
  config->server_url = "localhost:" + std::to_string(server.port());
  config->server_name = "cp";
  config->ca_bundle = ca_path;
  config->connect_timeout = std::chrono::seconds(3);
  auto reader = std::make_shared<pelagon::testing::FakeReader>();
  // {"access_token":"one"}
  reader->SetSecret("ns", "pxq-access-secret",
                    {{}, {{auth::kAccessTokenInfoKey, "eyStU9Miy3LhwG7zZK9qDoHbgjHbkM=="}}});
  platform::log_::testing::LogCapture log;
  event::stream::StreamOptions opts;
  opts.reconnect_pause_max = std::chrono::milliseconds(5);
  opts.close_timeout = std::chrono::seconds(2);
  // The secret name and namespace given to the auth context must match those stored in the reader
  // above, or no access token would be found.
  auto opened = event::stream::NewEventStream(
      Context::Background(), log.logger(), reader,
      pelagon::NewPelagonContext(config, nullptr, log.logger()),
      auth::NewAuthContext({"", "pxq-access-secret", "ns"}, log.logger()), *config, opts);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  std::shared_ptr<event::stream::Stream> stream = std::move(*opened);
  auto node = [](const std::string& name) {
    return GenerateSyncEvent("a:b:c", NodeGvr(), R"({"metadata":{"name":")" + name + R"("}})");
  };

  // Ingest stops reading once it has read what is sent now.
  ASSERT_TRUE(stream->Send(node("first")).ok());
  // Waits until the first event has arrived, so the stream is known to work before its reads are
  // stalled.
  ASSERT_TRUE(server.WaitForEvents(1, std::chrono::seconds(10)));
  server.SetStallReads(true);
  // A read that is already under way may still take this event. The wait after it is bounded and
  // its result ignored, since the test can go on in either case.
  ASSERT_TRUE(stream->Send(node("read-while-stalling")).ok());
  (void)server.WaitForEvents(2, std::chrono::seconds(2));

  // The two workloads share kind and name and differ in namespace alone. A replay that told
  // objects apart by metadata name would keep one of them and lose the other.
  std::vector<types::Workload> workloads(2);
  for (int i = 0; i < 2; ++i) {
    workloads[i].kind = "Deployment";
    workloads[i].resource_name = "web";
    workloads[i].namespace_ = i == 0 ? "team-a" : "team-b";
  }
  aggregation::Output agg;
  agg.workloads = &workloads;
  Input in;
  in.aggregation_output = &agg;
  in.cluster_id = "a:b:c";
  in.namespace_ = "agent-ns";
  // No API client is given, so this run is about the stream alone. It must still succeed, although
  // the other parts of the aggregation output are unset.
  in.connections = std::make_shared<Connections>(Connections{nullptr, stream});
  auto stage = NewSinkStage(log.logger(), in, /*enable_workload=*/true, Context::Background());
  ASSERT_TRUE(stage->Run(Context::Background()).ok());
  // Unread, the stream ends.
  server.EndStreams();
  // Reading has to resume before the next send, otherwise the replay on the new stream would stay
  // unread as well.
  server.SetStallReads(false);

  // Collects the namespaces of the workload events the server has received. A set is used because
  // a replay may deliver one object more than once; the name check shows that the objects really
  // do share a name.
  auto replayed = [&] {
    std::set<std::string> namespaces;
    for (const auto& e : server.Events()) {
      if (e.event().resource_type().resource() != "aggregatedworkloads") continue;
      Json obj = Json::parse(e.event().object_json());
      EXPECT_EQ(obj["metadata"]["name"], "web");
      namespaces.insert(obj["status"].value("namespace", ""));
    }
    return namespaces;
  };
  // The next write learns of the end and writes the replay on a new stream.
  platform::Status sent;
  EXPECT_TRUE(platform::testing::Eventually(
      [&] {
        sent = stream->Send(node("tick"));
        // A failed send ends the wait at once, so the check of `sent` below reports its message
        // instead of the test running into the time limit.
        return !sent.ok() || replayed().size() >= 2;
      },
      std::chrono::seconds(10)))
      << "the replay never reached the server";
  ASSERT_TRUE(sent.ok()) << sent.message();
  EXPECT_EQ(replayed(), (std::set<std::string>{"team-a", "team-b"}));
  // The stream is closed before its certificate file is removed, so it can't try to reconnect
  // without it.
  stream->Close();
  std::remove(ca_path.c_str());
}

}  // namespace
}  // namespace agent::pkg::cluster_health_extension::sink
