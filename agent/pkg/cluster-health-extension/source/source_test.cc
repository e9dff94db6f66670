/*
 * Tests the node and resource rules on JSON held in memory, then runs whole stages against a test
 * cluster. In the cluster tests, one client without a rate limit makes the objects, and the stage
 * lists them through a wrapper that records each list request. The results are then checked in
 * three places: the stage's output, the recorded requests and the captured log lines. Objects must
 * exist before Run, and the output must be read before Cleanup, which empties it in place.
 */
#include "agent/pkg/cluster-health-extension/source/source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "extensions/pkg/kubernetes/client/k8s_client.h"
#include "platform/kube/testing/fake_client.h"
#include "platform/log/testing/capture.h"
#include "test/cluster/fixture.h"

namespace agent::pkg::cluster_health_extension::source {
namespace {

namespace kube = platform::kube;
namespace kc = extensions::pkg::kubernetes::client;
using platform::Context;
using platform::Status;
using platform::kube::Json;

// Decodes through from_json directly rather than DecodeAs, so a wrongly typed field does not come
// back as an error result. Cases passed here must be well formed.
NodeObject Node(const Json& j) { return j.get<NodeObject>(); }

// Gives each condition the message "m" and the reason "r", which is where the [m] and [r] in the
// expected texts come from.
Json Conds(std::vector<std::pair<std::string, std::string>> c) {
  Json out = Json::array();
  for (auto& [t, s] : c)
    out.push_back({{"type", t}, {"status", s}, {"message", "m"}, {"reason", "r"}});
  return out;
}

// Ready is judged first: False gives UNHEALTHY and Unknown gives UNKNOWN whatever else is set, and
// without a Ready condition both strings stay empty. When Ready is True, the other conditions that
// are True count as alarms. A minority of them warns (1 of 4, 2 of 5) and a majority is unhealthy
// (3 of 4, 1 of 1). No case has exactly half in alarm.
TEST(NodeRulesTest, Health) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> conds;
    std::string health, message;
  } cases[] = {
      {{{"Ready", "True"},
        {"MemoryPressure", "False"},
        {"DiskPressure", "False"},
        {"PIDPressure", "False"}},
       "HEALTHY",
       "Healthy"},
      {{{"Ready", "True"}, {"A", "True"}, {"B", "False"}, {"C", "False"}, {"D", "False"}},
       "WARNING",
       "1 node condition is in alarming condition state."},
      {{{"Ready", "True"},
        {"A", "True"},
        {"B", "True"},
        {"C", "False"},
        {"D", "False"},
        {"E", "False"}},
       "WARNING",
       "2 node conditions are in alarming condition state."},
      {{{"Ready", "True"}, {"A", "True"}, {"B", "True"}, {"C", "True"}, {"D", "False"}},
       "UNHEALTHY",
       "3 node conditions are in alarming condition state."},
      {{{"Ready", "True"}, {"A", "True"}},
       "UNHEALTHY",
       "1 node conditions are in alarming condition state."},
      {{{"Ready", "False"}, {"A", "True"}},
       "UNHEALTHY",
       "NodeReady condition of the node is false with message: [m] and reason: [r]"},
      {{{"Ready", "Unknown"}},
       "UNKNOWN",
       "retrieved unexpected status [Unknown] of NodeReady condition for the node with message: "
       "[m]"},
      {{{"MemoryPressure", "True"}}, "", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseNodeCondition({}, Node({{"status", {{"conditions", Conds(c.conds)}}}}));
    EXPECT_EQ(got.first, c.health) << c.message;
    EXPECT_EQ(got.second, c.message);
  }
}

// The master taint or the control-plane label is enough on its own for MASTER. Other keys fall
// back to WORKER, and so does an object with neither metadata nor spec, which must still decode.
TEST(NodeRulesTest, Role) {
  struct Case {
    Json node;
    std::string want;
  } cases[] = {
      {{{"spec",
         {{"taints", {{{"key", "node-role.kubernetes.io/master"}, {"effect", "NoSchedule"}}}}}}},
       "MASTER"},
      {{{"metadata", {{"labels", {{"node-role.kubernetes.io/control-plane", ""}}}}}}, "MASTER"},
      {{{"metadata", {{"labels", {{"node-role.kubernetes.io/node", ""}}}}}}, "WORKER"},
      {{{"spec", {{"taints", {{{"key", "other"}}}}}}}, "WORKER"},
      {Json::object(), "WORKER"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetNodeRole({}, Node(c.node)), c.want) << c.node.dump();
}

// The two containers add up across notations: 100m + 0.2 = 300m. If the init container were
// counted, the sum would be 5300m. An amount missing from a container counts as zero, so memory
// stays at the first container's 64Mi until it is multiplied.
TEST(ResourceUsageTest, ContainersAndMultiply) {
  auto u = GetPodSpecResourceUsage(Json::parse(R"({
    "containers":[{"resources":{"requests":{"cpu":"100m","memory":"64Mi"}}},
                  {"resources":{"requests":{"cpu":"0.2"},"limits":{"cpu":"1"}}}],
    "initContainers":[{"resources":{"requests":{"cpu":"5"}}}]})"));
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->cpu_requests.String(), "300m");
  EXPECT_EQ(u->cpu_limits.String(), "1");
  EXPECT_TRUE(u->memory_limits.IsZero());
  u->Multiply(3);
  EXPECT_EQ(u->cpu_requests.String(), "900m");
  EXPECT_EQ(u->memory_requests.String(), "192Mi");
  u->Multiply(0);
  EXPECT_TRUE(u->cpu_requests.IsZero());
  // An amount that does not parse fails the whole result instead of counting as zero, which would
  // understate the usage.
  EXPECT_FALSE(GetPodSpecResourceUsage(
                   Json::parse(R"({"containers":[{"resources":{"requests":{"cpu":"lots"}}}]})"))
                   .ok());
  // A field of the wrong type must come back as an error and not escape as an exception.
  EXPECT_FALSE(GetPodSpecResourceUsage(Json::parse(R"({"containers":"x"})")).ok());
}

// Replica counts up to the largest a status can hold are multiplied at
// once: repeated addition would take minutes for 2^31 - 1 and centuries for
// 2^63 - 1.
TEST(ResourceUsageTest, MultiplyAtOnce) {
  // 2^31 times 64Mi is 2^57 bytes, printed as 128Pi. One replica fewer gives an odd multiple of
  // 64Mi, which no unit above Mi divides, so it prints as 137438953408Mi. The last row exceeds 64
  // bits in both amounts, so a quantity may not be kept in a 64-bit integer.
  struct Case {
    uint64_t n;
    const char *cpu, *memory;
  } cases[] = {
      {1, "100m", "64Mi"},
      {2, "200m", "128Mi"},
      {5, "500m", "320Mi"},
      {(1ull << 31) - 1, "214748364700m", "137438953408Mi"},
      {1ull << 31, "214748364800m", "128Pi"},
      {(1ull << 63) - 1, "922337203685477580700m", "590295810358705651648Mi"},
  };
  for (const auto& c : cases) {
    ResourceUsage u;
    // Only one request and one limit are set. The check on cpu_limits below then shows that an
    // unset amount stays zero whatever the factor.
    u.cpu_requests = *types::Quantity::Parse("100m");
    u.memory_limits = *types::Quantity::Parse("64Mi");
    u.Multiply(c.n);
    EXPECT_EQ(u.cpu_requests.String(), c.cpu) << c.n;
    EXPECT_EQ(u.memory_limits.String(), c.memory) << c.n;
    EXPECT_TRUE(u.cpu_limits.IsZero());
  }
}

// Counts the list requests per kind and the items of each page.
class CountingClient : public kc::ObjectClient {
 public:
  explicit CountingClient(std::shared_ptr<kc::ObjectClient> c) : c_(std::move(c)) {}
  // Item counts of the answered requests for the kind, in the order recorded. A kind with no
  // answered request yields an empty vector, because the lookup inserts one. The copy is made
  // under the lock, so the caller can compare it freely.
  std::vector<size_t> Pages(const std::string& kind) {
    std::lock_guard<std::mutex> l(mu_);
    return pages_[kind];
  }
  // The group and version of every list request for `kind`, answered or not.
  std::vector<std::string> Asked(const std::string& kind) {
    std::lock_guard<std::mutex> l(mu_);
    return asked_[kind];
  }
  platform::Status List(const Context& ctx, const kube::GroupVersionKind& gvk,
                        const std::string& ns, kube::UnstructuredList& list,
                        const kube::ListOptions& opts) override {
    // The request runs before the lock is taken: the page size is known only afterwards, and lists
    // running at the same time do not wait for each other.
    platform::Status s = c_->List(ctx, gvk, ns, list, opts);
    std::lock_guard<std::mutex> l(mu_);
    // Recorded before the status is looked at, so a refused request still shows where it was sent.
    // Only answered ones add a page size.
    asked_[gvk.kind].push_back(gvk.GetGroupVersion().String());
    if (s.ok()) pages_[gvk.kind].push_back(list.items.size());
    return s;
  }
  // From here on the overrides forward unchanged and record nothing; only List is counted.
  platform::Status Get(const Context& ctx, const platform::kube::ObjectKey& key,
                       kube::Unstructured& obj) override {
    return c_->Get(ctx, key, obj);
  }
  platform::Status Create(const Context& ctx, kube::Unstructured& obj,
                          const kube::CreateOptions& o) override {
    return c_->Create(ctx, obj, o);
  }
  platform::Status Update(const Context& ctx, kube::Unstructured& obj,
                          const kube::UpdateOptions& o) override {
    return c_->Update(ctx, obj, o);
  }
  platform::Status Patch(const Context& ctx, kube::Unstructured& obj, kube::PatchType t,
                         std::string_view d, const kube::PatchOptions& o) override {
    return c_->Patch(ctx, obj, t, d, o);
  }
  platform::Status Delete(const Context& ctx, const kube::Unstructured& obj,
                          const kube::DeleteOptions& o) override {
    return c_->Delete(ctx, obj, o);
  }
  platform::Status DeleteAllOf(const Context& ctx, const kube::GroupVersionKind& gvk,
                               const std::string& ns, const kube::DeleteOptions& o,
                               const kube::ListOptions& lo) override {
    return c_->DeleteAllOf(ctx, gvk, ns, o, lo);
  }
  platform::Status CreateSubResource(const Context& ctx, const kube::Unstructured& obj,
                                     const std::string& sub, kube::Unstructured& body,
                                     const kube::CreateOptions& o) override {
    return c_->CreateSubResource(ctx, obj, sub, body, o);
  }
  // Inside this class the method name hides the Status type brought in by the using declaration,
  // so the return types above are spelled platform::Status.
  std::shared_ptr<kc::StatusWriter> Status() override { return c_->Status(); }
  std::shared_ptr<kube::RESTMapper> RESTMapper() override { return c_->RESTMapper(); }
  platform::Result<kube::GroupVersionKind> GroupVersionKindFor(
      const kube::Unstructured& o) override {
    return c_->GroupVersionKindFor(o);
  }
  platform::Result<bool> IsObjectNamespaced(const Context& ctx,
                                            const kube::Unstructured& o) override {
    return c_->IsObjectNamespaced(ctx, o);
  }

 private:
  std::shared_ptr<kc::ObjectClient> c_;
  // Guards the two maps below and is never held during a forwarded call.
  std::mutex mu_;
  std::map<std::string, std::vector<size_t>> pages_;
  std::map<std::string, std::vector<std::string>> asked_;
};

// Runs stages against a test cluster. Pods and workloads go into the test's own namespace, while
// nodes belong to no namespace and have to be tracked and deleted by name.
class SourceTest : public test::cluster::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    auto cfg = kube::LoadClientConfig(cluster().admin_kubeconfig_path());
    ASSERT_TRUE(cfg.ok());
    // The fixtures are made without the client-side rate limit.
    auto unlimited = *cfg;
    // A negative rate turns the limiter off. Only the copy is changed, so the client that the
    // stage lists through keeps the configured limit.
    unlimited.qps = -1;
    auto api = kube::NewClient(unlimited);
    ASSERT_TRUE(api.ok());
    api_ = *api;
    auto k8s = kc::NewK8SClient(Context::Background(), &*cfg, {});
    ASSERT_TRUE(k8s.ok());
    client_ = std::make_shared<CountingClient>((*k8s)->DynamicClient());
    auto ext = std::make_shared<extension_framework::pkg::config::Config>();
    ext->auth_config = std::make_shared<extension_framework::pkg::auth::AuthConfig>();
    // This id and the feature flag namespace below are expected again in the output, as rid and as
    // the namespace of the health objects.
    ext->auth_config->cluster_rid = "rid";
    ext->pelagon_config = std::make_shared<extension_framework::pkg::pelagon::PelagonConfig>();
    ext->pelagon_config->feature_flag_ns = "ff-ns";
    cfg_ = config::New(ext);
    // Shorter than the 10 second floor of the request timeout, so the floor is the bound on each
    // request in these tests.
    cfg_->run_interval = std::chrono::seconds(1);
    // The level must be debug for the tests to see every line the stage logs, whatever its level.
    log_ = platform::log_::Logger(capture_, platform::log_::Level::kDebug,
                                  platform::log_::Format::kJSON);
  }
  void TearDown() override {
    kube::DeleteOptions now;
    // Pods bound to a node normally wait for its kubelet to confirm the deletion. The nodes made
    // here are bare API objects, so a grace period would leave the pods terminating.
    now.grace_period_seconds = 0;
    (void)api_->DeleteCollection(Context::Background(), {"", "v1", "pods"}, ns(), now, {});
    // Results are ignored here, so one failed deletion does not keep the other nodes from being
    // removed.
    for (const auto& n : nodes_)
      (void)api_->Delete(Context::Background(), {"", "v1", "nodes"}, "", n, {});
  }

  // `discovery` null: the cluster's own.
  std::unique_ptr<Stage> NewStage(bool workloads,
                                  std::shared_ptr<kube::DiscoveryClient> discovery = nullptr) {
    Input in;
    in.mgr_client = client_;
    in.dynamic_client = api_;
    // The discovery client decides only at which version each kind is listed. The lists themselves
    // go through client_ even when a test passes its own discovery.
    in.discovery_client =
        discovery ? std::move(discovery) : std::make_shared<kube::DiscoveryClient>(api_);
    in.config = cfg_;
    return NewSourceStage(log_, in, workloads, Context::Background());
  }

  // Creates an object and, unless the status is null, writes its status in a second request. A
  // failed assertion ends only this helper: the test is marked as failed but runs on.
  void Create(const kube::GroupVersionResource& gvr, const std::string& ns, Json obj,
              const Json& status = nullptr) {
    auto u = kube::Unstructured(std::move(obj));
    auto got = api_->Create(Context::Background(), gvr, ns, u);
    ASSERT_TRUE(got.ok()) << got.status().message();
    if (!status.is_null()) {
      // The API server drops the status of pods and workloads on create, so it needs the status
      // subresource. The object returned by the create is reused because it carries the resource
      // version the update is checked against.
      got->content()["status"] = status;
      auto st = api_->UpdateStatus(Context::Background(), gvr, ns, *got);
      ASSERT_TRUE(st.ok()) << st.status().message();
    }
  }
  void CreateNode(const std::string& name, Json labels, Json taints, Json status) {
    // Noted before the create, so TearDown also removes a node whose status update failed.
    nodes_.push_back(name);
    Create({"", "v1", "nodes"}, "",
           {{"apiVersion", "v1"},
            {"kind", "Node"},
            {"metadata", {{"name", name}, {"labels", labels}}},
            {"spec", {{"taints", taints}}}},
           status);
  }
  void CreatePod(const std::string& name, const std::string& node, const std::string& phase,
                 const Json& requests) {
    Json pod = {{"apiVersion", "v1"},
                {"kind", "Pod"},
                {"metadata", {{"name", name}}},
                {"spec",
                 {{"containers",
                   {{{"name", "c"}, {"image", "x"}, {"resources", {{"requests", requests}}}}}}}}};
    // Setting nodeName directly binds the pod without a scheduler; leaving it out makes a pod that
    // belongs to no node.
    if (!node.empty()) pod["spec"]["nodeName"] = node;
    // An empty phase passes a null status, so the second request is skipped and the pod keeps the
    // Pending phase the server gave it.
    Create({"", "v1", "pods"}, ns(), pod, phase.empty() ? Json() : Json{{"phase", phase}});
  }
  // Searches the rendered JSON records, so the text must not contain characters that JSON escapes,
  // such as double quotes. Records are kept for the whole test, so a match can come from any
  // earlier step.
  bool Logged(const std::string& text) {
    for (const auto& r : capture_->records()) {
      if (r.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<kube::Client> api_;
  std::shared_ptr<CountingClient> client_;
  std::shared_ptr<config::HealthConfig> cfg_;
  std::shared_ptr<platform::log_::testing::CaptureOutput> capture_ =
      std::make_shared<platform::log_::testing::CaptureOutput>();
  platform::log_::Logger log_;
  std::vector<std::string> nodes_;
};

// A healthy node: Ready and no alarms. The capacity is fixed and differs from the allocatable
// amounts the tests pass, so mixing up the two would be noticed.
Json ReadyStatus(const char* cpu, const char* mem) {
  return {{"capacity", {{"cpu", "4"}, {"memory", "8Gi"}}},
          {"allocatable", {{"cpu", cpu}, {"memory", mem}}},
          {"conditions", Conds({{"Ready", "True"}, {"MemoryPressure", "False"}})},
          {"nodeInfo", {{"kubeletVersion", "v1.29.1"}}}};
}

TEST_F(SourceTest, ACycleReadsNodesNamespacesPodsAndComponentStatuses) {
  // Node names are shared by the whole cluster, so the namespace is put in front to keep them
  // unique.
  const std::string cp = ns() + "-cp", w = ns() + "-w";
  CreateNode(cp, {{"node-role.kubernetes.io/control-plane", ""}}, Json::array(),
             ReadyStatus("2", "4Gi"));
  // This taint key names no role, so the node must still be rated as a worker.
  CreateNode(w, Json::object(), {{{"key", "dedicated"}, {"effect", "NoSchedule"}}},
             ReadyStatus("1500m", "2Gi"));
  CreatePod("a", w, "Running", {{"cpu", "250m"}, {"memory", "64Mi"}});
  CreatePod("b", w, "", {{"cpu", "0.5"}});
  // Finished and unplaced pods ask for a whole CPU each, so counting either by mistake would
  // plainly change the 750m expected below.
  CreatePod("done", w, "Succeeded", {{"cpu", "1"}});
  CreatePod("pending", "", "", {{"cpu", "1"}});
  auto stage = NewStage(false);
  EXPECT_EQ(stage->GvrMap().at("cronjobs").version, "v1");
  ASSERT_TRUE(stage->Run(Context::Background()).ok());
  auto* out = stage->GetOutput();
  ASSERT_TRUE(out->nodes.count(cp));
  ASSERT_TRUE(out->nodes.count(w));
  const auto& c = out->nodes[cp];
  EXPECT_EQ(c.role, "MASTER");
  EXPECT_EQ(c.health, "HEALTHY");
  EXPECT_EQ(c.message, "Healthy");
  EXPECT_EQ(c.cpu.allocatable.String(), "2");
  EXPECT_EQ(c.memory.capacity.String(), "8Gi");
  EXPECT_EQ(c.kubelet_version, "v1.29.1");
  EXPECT_EQ(c.namespace_, "ff-ns");
  EXPECT_EQ(c.rid, "rid");
  EXPECT_FALSE(c.resource_version.empty());
  const auto& n = out->nodes[w];
  EXPECT_EQ(n.role, "WORKER");
  // Three pods are bound to this node, but the one that Succeeded counts only in the total.
  // Requests come from the other two: 250m + 0.5 = 750m.
  EXPECT_EQ(n.total_num_of_pods, 3u);
  EXPECT_EQ(n.num_of_pods, 2u);
  EXPECT_EQ(n.cpu.requests.String(), "750m");
  // Only pod "a" asks for memory, and "b" adds zero.
  EXPECT_EQ(n.memory.requests.String(), "64Mi");
  EXPECT_TRUE(n.cpu.limits.IsZero());
  ASSERT_TRUE(out->namespaces.count(ns()));
  // Four pods live in this namespace, yet two count: the finished one is left out, and so is the
  // one whose node is not found.
  EXPECT_EQ(out->namespaces[ns()].num_of_pods, 2u);
  EXPECT_EQ(out->namespaces[ns()].cpu.requests.String(), "750m");
  EXPECT_TRUE(out->namespaces.count("default"));
  EXPECT_TRUE(Logged("getAndProcessPods::Failed to find node ."));
  EXPECT_TRUE(Logged("getAndProcessPods::Ignore pod in phase Succeeded on node " + w));
  // There are two layers: the outer value is set once the read was tried, and the inner list is
  // set only if it succeeded; otherwise err says why.
  ASSERT_TRUE(out->component_status_list.has_value());
  ASSERT_TRUE(out->component_status_list->list.has_value()) << out->component_status_list->err;
  bool etcd = false;
  for (const auto& cs : out->component_status_list->list->items) {
    // Matches part of the name, as an etcd member's status usually carries a number after it.
    if (cs.metadata.name.find("etcd") != std::string::npos) etcd = true;
  }
  EXPECT_TRUE(etcd);
  // Tests only that the version starts with "v1.", so the cluster may be of any minor version.
  EXPECT_EQ(out->kube_server_version.rfind("v1.", 0), 0u) << out->kube_server_version;
  EXPECT_TRUE(out->workloads.empty());
  EXPECT_TRUE(client_->Pages("Deployment").empty());
  // Empties the output in place, so `out` stays valid and shows the result. The references `c` and
  // `n` point into the cleared map and must not be used after this.
  stage->Cleanup();
  EXPECT_TRUE(out->nodes.empty());
  EXPECT_FALSE(out->component_status_list.has_value());
}

TEST_F(SourceTest, PodsAreReadInPagesOf300) {
  CreateNode(ns() + "-n", Json::object(), Json::array(), ReadyStatus("2", "4Gi"));
  // 650 pods fill two pages of 300 and leave a rest of 50, so the stage has to follow the
  // continuation twice.
  for (int i = 0; i < 650; ++i)
    CreatePod("p" + std::to_string(i), ns() + "-n", "", {{"cpu", "1m"}});
  auto stage = NewStage(false);
  ASSERT_TRUE(stage->Run(Context::Background()).ok());
  // The stage lists pods in all namespaces, so these sizes hold only while the cluster has no
  // other pods.
  EXPECT_EQ(client_->Pages("Pod"), (std::vector<size_t>{300, 300, 50}));
  // At 1m per pod, the sum shows that no page was lost or added twice.
  EXPECT_EQ(stage->GetOutput()->nodes[ns() + "-n"].cpu.requests.String(), "650m");
  EXPECT_TRUE(Logged("getAndProcessPods::Listed 650 pods(/v1, Resource=pods)"));
}

TEST_F(SourceTest, WorkloadsWithTheirPodCounts) {
  // The template's labels must match the selector below, or the API server rejects the workload.
  Json tmpl = {{"metadata", {{"labels", {{"app", "x"}}}}},
               {"spec",
                {{"containers",
                  {{{"name", "c"},
                    {"image", "x"},
                    {"resources", {{"requests", {{"cpu", "100m"}, {"memory", "64Mi"}}}}}}}}}}};
  Json job_tmpl = tmpl;
  // A job's pods may not use the default restart policy Always, so the server would refuse the
  // cron job without this.
  job_tmpl["spec"]["restartPolicy"] = "OnFailure";
  Json sel = {{"matchLabels", {{"app", "x"}}}};
  Create({"apps", "v1", "deployments"}, ns(),
         {{"apiVersion", "apps/v1"},
          {"kind", "Deployment"},
          {"metadata", {{"name", "web"}}},
          {"spec", {{"replicas", 3}, {"selector", sel}, {"template", tmpl}}}},
         {{"replicas", 3}});
  // Zero replicas must zero the template's amounts rather than leave one pod's worth.
  Create({"apps", "v1", "deployments"}, ns(),
         {{"apiVersion", "apps/v1"},
          {"kind", "Deployment"},
          {"metadata", {{"name", "zero"}}},
          {"spec", {{"replicas", 0}, {"selector", sel}, {"template", tmpl}}}});
  // As many replicas as a status can hold.
  Create({"apps", "v1", "deployments"}, ns(),
         {{"apiVersion", "apps/v1"},
          {"kind", "Deployment"},
          {"metadata", {{"name", "huge"}}},
          {"spec", {{"replicas", 2147483647}, {"selector", sel}, {"template", tmpl}}}},
         {{"replicas", 2147483647}});
  // Five pods are scheduled and four are ready; the expected count of 4 shows that the ready
  // number is the one used.
  Create({"apps", "v1", "daemonsets"}, ns(),
         {{"apiVersion", "apps/v1"},
          {"kind", "DaemonSet"},
          {"metadata", {{"name", "ds"}}},
          {"spec", {{"selector", sel}, {"template", tmpl}}}},
         {{"currentNumberScheduled", 5},
          {"desiredNumberScheduled", 5},
          {"numberMisscheduled", 0},
          {"numberReady", 4}});
  // Two active references stand for two pods, giving 2 x 100m = 200m. The jobs j1 and j2 are named
  // only in this status and never created, so the job listing stays at 0.
  Create({"batch", "v1", "cronjobs"}, ns(),
         {{"apiVersion", "batch/v1"},
          {"kind", "CronJob"},
          {"metadata", {{"name", "cj"}}},
          {"spec",
           {{"schedule", "* * * * *"}, {"jobTemplate", {{"spec", {{"template", job_tmpl}}}}}}}},
         {{"active", {{{"name", "j1"}, {"kind", "Job"}}, {{"name", "j2"}, {"kind", "Job"}}}}});
  auto stage = NewStage(true);
  ASSERT_TRUE(stage->Run(Context::Background()).ok());
  std::map<std::string, types::Workload> got;
  for (const auto& wl : stage->GetOutput()->workloads) {
    // The stage reads all namespaces, so workloads of others are dropped before counting.
    if (wl.namespace_ == ns()) got[wl.kind + "/" + wl.resource_name] = wl;
  }
  ASSERT_EQ(got.size(), 5u);
  // The subscript inserts an empty workload for an absent key, so a wrong key shows up as a wrong
  // value, not as a crash. Keys use the stage's own kind names, such as "Cronjob" rather than the
  // API's "CronJob".
  EXPECT_EQ(got["Deployment/huge"].num_of_pods, 2147483647u);
  EXPECT_EQ(got["Deployment/huge"].cpu.requests.String(), "214748364700m");
  EXPECT_EQ(got["Deployment/huge"].memory.requests.String(), "137438953408Mi");
  EXPECT_EQ(got["Deployment/web"].cpu.requests.String(), "300m");
  EXPECT_EQ(got["Deployment/web"].memory.requests.String(), "192Mi");
  EXPECT_EQ(got["Deployment/web"].num_of_pods, 3u);
  EXPECT_EQ(got["Deployment/web"].object_namespace, "ff-ns");
  EXPECT_TRUE(got["Deployment/zero"].cpu.requests.IsZero());
  EXPECT_EQ(got["DaemonSet/ds"].num_of_pods, 4u);
  EXPECT_EQ(got["Cronjob/cj"].num_of_pods, 2u);
  EXPECT_EQ(got["Cronjob/cj"].cpu.requests.String(), "200m");
  EXPECT_TRUE(Logged("getCronJobs::Listed"));
  EXPECT_TRUE(Logged("getJobs::Listed 0 jobs(batch/v1, Resource=jobs)"));
}

// Every kind is listed where discovery found it: a cluster that serves
// deployments only at apps/v1beta2 and cron jobs only at batch/v1beta1 is
// asked for them there, and the kinds it serves as usual stay at v1.
TEST_F(SourceTest, WorkloadsAreListedWhereDiscoveryFoundThem) {
  // Answers the discovery requests only, so the stage believes in these versions while its lists
  // go to the real cluster.
  auto served = std::make_shared<kube::testing::FakeClient>();
  served->ServeRaw([](const std::string& path) -> platform::Result<std::string> {
    auto resources = [](std::initializer_list<std::pair<const char*, const char*>> rs) {
      Json list = {{"resources", Json::array()}};
      for (const auto& [name, kind] : rs) {
        list["resources"].push_back({{"name", name}, {"kind", kind}, {"verbs", {"list"}}});
      }
      return list.dump();
    };
    // The core group is found under /api and the named groups under /apis, so both need an answer.
    if (path == "/api") return Json{{"versions", {"v1"}}}.dump();
    if (path == "/apis") {
      return Json{
          {"groups",
           {{{"name", "apps"}, {"versions", {{{"version", "v1beta2"}}, {{"version", "v1"}}}}},
            {{"name", "batch"}, {"versions", {{{"version", "v1"}}, {{"version", "v1beta1"}}}}}}}}
          .dump();
    }
    if (path == "/api/v1") {
      return resources({{"nodes", "Node"},
                        {"pods", "Pod"},
                        {"namespaces", "Namespace"},
                        {"componentstatuses", "ComponentStatus"}});
    }
    if (path == "/apis/apps/v1beta2") return resources({{"deployments", "Deployment"}});
    // Daemon sets appear in neither apps version, yet the cases expect them to be asked for at
    // apps/v1: a kind that discovery does not find keeps its default place.
    if (path == "/apis/apps/v1") return resources({{"replicasets", "ReplicaSet"}});
    if (path == "/apis/batch/v1") return resources({{"jobs", "Job"}});
    if (path == "/apis/batch/v1beta1") return resources({{"cronjobs", "CronJob"}});
    return platform::Status::Error("no " + path);
  });
  auto stage = NewStage(true, std::make_shared<kube::DiscoveryClient>(served));
  // The map is complete once the stage is built, so it can be checked before Run.
  EXPECT_EQ(stage->GvrMap().at("deployments").String(), "apps/v1beta2, Resource=deployments");
  // Run succeeds although the cluster refuses deployments at v1beta2, because a failed workload
  // listing is only logged. Nodes, namespaces and pods are still listed at v1 and must succeed.
  ASSERT_TRUE(stage->Run(Context::Background()).ok());
  struct Case {
    const char* kind;
    const char* group_version;
  } cases[] = {
      {"Deployment", "apps/v1beta2"},
      {"CronJob", "batch/v1beta1"},
      {"ReplicaSet", "apps/v1"},
      {"DaemonSet", "apps/v1"},
      {"Job", "batch/v1"},
      {"Node", "v1"},
      {"Pod", "v1"},
      {"Namespace", "v1"},
  };
  for (const auto& c : cases) {
    // Compares the whole vector, so each kind must be asked for exactly once, with no second try
    // at another version. Asked is used instead of Pages because refused requests count too.
    EXPECT_EQ(client_->Asked(c.kind), std::vector<std::string>{c.group_version}) << c.kind;
  }
  EXPECT_TRUE(
      Logged("getDeployments::Failed to list deployment(apps/v1beta2, Resource=deployments)"));
}

}  // namespace
}  // namespace agent::pkg::cluster_health_extension::source
