// The controller framework against a real API server.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "agent/pkg/cleanup/cleaner.h"
#include "platform/context/testing/eventually.h"
#include "platform/deployment/deployment.h"
#include "platform/kube/errors.h"
#include "platform/kube/testing/objects.h"
#include "platform/manager/create_or_update.h"
#include "platform/manager/manager.h"
#include "platform/manager/testing/configmaps.h"
#include "platform/manager/testing/metrics.h"
#include "platform/manager/watch_manager.h"
#include "test/cluster/fixture.h"
#include "test/cluster/http.h"
#include "test/cluster/promtool.h"

namespace platform::manager {
namespace {

using kube::testing::MakeObject;
using platform::testing::Consistently;
using platform::testing::Eventually;

using testing::kCM;
using testing::kCMs;

class ManagerClusterTest : public test::cluster::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    auto cfg = kube::LoadKubeconfigFile(cluster().admin_kubeconfig_path());
    ASSERT_TRUE(cfg.ok()) << cfg.status().message();
    config_ = *cfg;
    auto c = kube::NewClient(config_);
    ASSERT_TRUE(c.ok()) << c.status().message();
    api_ = *c;
  }
  ManagerOptions Options(bool election = false) {
    ManagerOptions o;
    o.metrics_bind_address = "0";
    o.leader_election = election;
    o.leader_election_id = "agent.qalm.example";
    o.leader_election_namespace = ns();
    o.lease_duration = std::chrono::milliseconds(2000);
    o.renew_deadline = std::chrono::milliseconds(1000);
    o.retry_period = std::chrono::milliseconds(100);
    return o;
  }
  kube::Unstructured CM(const std::string& name, const kube::StringMap& labels = {}) {
    return MakeObject("v1", "ConfigMap", ns(), name, labels);
  }

  kube::ClientConfig config_;
  std::shared_ptr<kube::Client> api_;
};

// A manager started on its own thread, stopped on destruction.
struct Running {
  explicit Running(std::unique_ptr<Manager> m = nullptr) : mgr(std::move(m)) {}
  std::unique_ptr<Manager> mgr;
  CancelFunc cancel;
  std::thread thread;
  Status result;
  void Run() {
    auto [ctx, c] = WithCancel(Context::Background());
    cancel = c;
    thread = std::thread([this, ctx = ctx] { result = mgr->Start(ctx); });
  }
  ~Running() { Stop(); }
  void Stop() {
    if (cancel) cancel();
    if (thread.joinable()) thread.join();
  }
};

TEST_F(ManagerClusterTest, ControllerReconcilesChangesAndBacksOffAfterErrors) {
  auto m = Manager::New(config_, Options());
  ASSERT_TRUE(m.ok()) << m.status().message();
  std::mutex mu;
  std::map<std::string, int> calls;
  const std::string my_ns = ns();
  auto rec = ReconcilerFunc([&](const Context&, const Request& r) -> Result<ReconcileResult> {
    int n;
    {
      std::lock_guard<std::mutex> l(mu);
      n = ++calls[r.name];
    }
    if (r.name == "flaky" && n < 3) return Status::Error("not yet");
    return ReconcileResult{};
  });
  auto count = [&](const std::string& name) {
    std::lock_guard<std::mutex> l(mu);
    return calls[name];
  };
  auto c = (*m)->NewController("configmaps", rec);
  ASSERT_TRUE(c.ok());
  Predicate mine =
      NewPredicateFuncs([my_ns](const kube::Object& o) { return o.GetNamespace() == my_ns; });
  ASSERT_TRUE((*c)->Watch(Kind((*m)->GetCache(), kCM, EnqueueRequestForObject(), {mine})).ok());
  Running r(std::move(*m));
  r.Run();

  auto created = api_->Create(Context::Background(), kCMs, ns(), CM("watched"));
  ASSERT_TRUE(created.ok()) << created.status().message();
  ASSERT_TRUE(Eventually([&] { return count("watched") == 1; }));
  auto upd = *created;
  upd.SetNested({"data", "k"}, "v");
  ASSERT_TRUE(api_->Update(Context::Background(), kCMs, ns(), upd).ok());
  ASSERT_TRUE(Eventually([&] { return count("watched") == 2; })) << count("watched");
  ASSERT_TRUE(api_->Delete(Context::Background(), kCMs, ns(), "watched").ok());
  ASSERT_TRUE(Eventually([&] { return count("watched") == 3; }));

  ASSERT_TRUE(api_->Create(Context::Background(), kCMs, ns(), CM("flaky")).ok());
  ASSERT_TRUE(Eventually([&] { return count("flaky") == 3; }));
  EXPECT_TRUE(Consistently([&] { return count("flaky") == 3; }, std::chrono::milliseconds(100)))
      << "no requeue after success";
  EXPECT_EQ(count("flaky"), 3) << "no requeue after success";
  r.Stop();
  EXPECT_TRUE(r.result.ok()) << r.result.message();
}

// A scrape after a short run against the API server holds each family of
// the manager's own metrics with the labels operators group by, and no
// object's name; promtool accepts all of it. A reconcile that fails moves
// its error counter and its queue's retries; losing the lease (here: the
// manager stopping) puts the leader series back to 0.
TEST_F(ManagerClusterTest, MetricsEndpointServesTheManagersOwnFamilies) {
  auto o = Options(true);
  o.metrics_bind_address = "127.0.0.1:0";
  o.leader_election_identity = "replica-metrics";
  auto m = Manager::New(config_, o);
  ASSERT_TRUE(m.ok()) << m.status().message();
  std::atomic<int> broken_calls{0};
  auto rec = ReconcilerFunc([&](const Context&, const Request& r) -> Result<ReconcileResult> {
    if (r.name == "broken-object" && ++broken_calls < 3) return Status::Error("cannot apply");
    return ReconcileResult{};
  });
  auto c = (*m)->NewController("configmaps", rec);
  ASSERT_TRUE(c.ok());
  const std::string my_ns = ns();
  Predicate mine =
      NewPredicateFuncs([my_ns](const kube::Object& o) { return o.GetNamespace() == my_ns; });
  ASSERT_TRUE((*c)->Watch(Kind((*m)->GetCache(), kCM, EnqueueRequestForObject(), {mine})).ok());
  Manager& mgr = **m;
  Running r(std::move(*m));
  r.Run();
  ASSERT_TRUE(api_->Create(Context::Background(), kCMs, ns(), CM("fine-object")).ok());
  ASSERT_TRUE(api_->Create(Context::Background(), kCMs, ns(), CM("broken-object")).ok());

  using testing::Sample;
  const std::map<std::string, std::string> controller{{"controller", "configmaps"}};
  const std::map<std::string, std::string> queue{{"name", "configmaps"}};
  auto value = [&](const std::string& family, std::map<std::string, std::string> labels) {
    return Sample(mgr.GatherMetrics(), family, labels).value_or(-1);
  };
  ASSERT_TRUE(Eventually(
      [&] {
        return value("controller_runtime_reconcile_total",
                     {{"controller", "configmaps"}, {"result", "success"}}) >= 2;
      },
      std::chrono::seconds(20)));
  ASSERT_TRUE(Eventually([&] { return mgr.MetricsPort() != 0; }));
  test::cluster::HttpClient http("http://127.0.0.1:" + std::to_string(mgr.MetricsPort()), {});
  auto scrape = http.Do("GET", "/metrics");
  ASSERT_TRUE(scrape.ok()) << scrape.status().message();
  ASSERT_EQ(scrape->status, 200);
  const std::string& text = scrape->body;
  auto families = mgr.GatherMetrics();

  // The API server's host and port, as the client's series name it.
  std::string host = config_.host.substr(config_.host.find("://") + 3);
  host = host.substr(0, host.find('/'));
  struct Want {
    std::string family;
    std::map<std::string, std::string> labels;
    double at_least;
  };
  const Want wants[] = {
      {"controller_runtime_reconcile_total",
       {{"controller", "configmaps"}, {"result", "error"}},
       2},
      {"controller_runtime_reconcile_errors_total", controller, 2},
      {"controller_runtime_reconcile_panics_total", controller, 0},
      {"controller_runtime_reconcile_time_seconds", controller, 4},
      {"controller_runtime_active_workers", controller, 0},
      {"controller_runtime_max_concurrent_reconciles", controller, 1},
      {"workqueue_depth", queue, 0},
      {"workqueue_adds_total", queue, 4},
      {"workqueue_retries_total", queue, 2},
      {"workqueue_queue_duration_seconds", queue, 4},
      {"workqueue_work_duration_seconds", queue, 4},
      {"workqueue_unfinished_work_seconds", queue, 0},
      {"workqueue_longest_running_processor_seconds", queue, 0},
      {"rest_client_requests_total", {{"code", "200"}, {"method", "GET"}, {"host", host}}, 1},
      {"rest_client_requests_total", {{"code", "201"}, {"method", "POST"}, {"host", host}}, 2},
      {"rest_client_request_duration_seconds", {{"verb", "GET"}}, 1},
      {"leader_election_master_status", {{"name", "agent.qalm.example"}}, 1},
      {"process_cpu_seconds_total", {}, 0},
      {"process_resident_memory_bytes", {}, 1},
      {"process_virtual_memory_bytes", {}, 1},
      {"process_open_fds", {}, 1},
      {"process_max_fds", {}, 1},
      {"process_start_time_seconds", {}, 1},
  };
  for (const auto& w : wants) {
    auto v = Sample(families, w.family, w.labels);
    ASSERT_TRUE(v.has_value()) << w.family << " with the labels wanted is missing";
    EXPECT_GE(*v, w.at_least) << w.family;
    EXPECT_NE(text.find("# HELP " + w.family + " "), std::string::npos) << w.family;
    EXPECT_NE(text.find("# TYPE " + w.family + " "), std::string::npos) << w.family;
  }
  EXPECT_EQ(value("controller_runtime_reconcile_errors_total", controller), 2);
  EXPECT_EQ(text.find("broken-object"), std::string::npos) << "no label names an object";
  EXPECT_EQ(text.find("fine-object"), std::string::npos) << "no label names an object";
  EXPECT_TRUE(test::cluster::PromtoolCheckMetrics(text).ok())
      << test::cluster::PromtoolCheckMetrics(text).message() << "\n"
      << text;

  r.Stop();
  ASSERT_TRUE(r.result.ok()) << r.result.message();
  EXPECT_EQ(value("leader_election_master_status", {{"name", "agent.qalm.example"}}), 0);
}

TEST_F(ManagerClusterTest, CreateOrUpdateWritesOnlyOnADifference) {
  auto m = Manager::New(config_, Options());
  ASSERT_TRUE(m.ok());
  auto client = (*m)->GetClient();
  Running r(std::move(*m));
  r.Run();
  auto set = [](const std::string& v) {
    return [v](kube::Object* o) {
      static_cast<kube::Unstructured*>(o)->SetNested({"data", "k"}, v);
      return Status();
    };
  };
  kube::Unstructured obj = CM("cou");
  ASSERT_TRUE(r.mgr->Elected().Wait(Context::Background()));
  auto res = CreateOrUpdate(Context::Background(), *client, &obj, set("1"));
  ASSERT_TRUE(res.ok()) << res.status().message();
  EXPECT_EQ(*res, OperationResult::kCreated);
  std::string rv = obj.GetResourceVersion();
  // The cache catches up with the create.
  ASSERT_TRUE(Eventually([&] {
    kube::Unstructured u = CM("cou");
    return client->Get(Context::Background(), {ns(), "cou"}, &u).ok() &&
           u.GetResourceVersion() == rv;
  }));
  kube::Unstructured same = CM("cou");
  res = CreateOrUpdate(Context::Background(), *client, &same, set("1"));
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(*res, OperationResult::kNone);
  auto live = api_->Get(Context::Background(), kCMs, ns(), "cou");
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(live->GetResourceVersion(), rv) << "nothing was written";
  kube::Unstructured changed = CM("cou");
  res = CreateOrUpdate(Context::Background(), *client, &changed, set("2"));
  ASSERT_TRUE(res.ok()) << res.status().message();
  EXPECT_EQ(*res, OperationResult::kUpdated);
  live = api_->Get(Context::Background(), kCMs, ns(), "cou");
  EXPECT_EQ(*live->NestedString({"data", "k"}), "2");
}

TEST_F(ManagerClusterTest, OnlyTheLeaderRunsAndTheOtherTakesOver) {
  std::atomic<int> runs_a{0}, runs_b{0};
  auto make = [&](const std::string& id, std::atomic<int>& runs) {
    auto o = Options(true);
    o.leader_election_identity = id;
    auto m = Manager::New(config_, o);
    EXPECT_TRUE(m.ok()) << m.status().message();
    EXPECT_TRUE((*m)->Add(RunnableFunc([&runs](const Context& ctx) {
                      ++runs;
                      ctx.Wait();
                      return Status();
                    }))
                    .ok());
    auto r = std::make_unique<Running>();
    r->mgr = std::move(*m);
    return r;
  };
  auto a = make("replica-a", runs_a);
  a->Run();
  ASSERT_TRUE(Eventually([&] { return runs_a == 1; }, std::chrono::seconds(20)));
  auto b = make("replica-b", runs_b);
  b->Run();
  EXPECT_TRUE(Consistently([&] { return runs_b == 0 && !b->mgr->Elected().IsSet(); },
                           std::chrono::milliseconds(1500)));
  EXPECT_EQ(runs_b, 0);
  EXPECT_FALSE(b->mgr->Elected().IsSet());
  a->Stop();
  EXPECT_TRUE(a->result.ok());
  ASSERT_TRUE(Eventually([&] { return runs_b == 1; }, std::chrono::seconds(20)));
  auto lease = api_->Get(Context::Background(), {"coordination.k8s.io", "v1", "leases"}, ns(),
                         "agent.qalm.example");
  ASSERT_TRUE(lease.ok()) << lease.status().message();
  EXPECT_EQ(*lease->NestedString({"spec", "holderIdentity"}), "replica-b");
  EXPECT_EQ(lease->Field({"spec", "leaseTransitions"})->get<int>(), 1);
}

TEST_F(ManagerClusterTest, WatchManagerAndRemovedInformers) {
  auto m = Manager::New(config_, Options());
  ASSERT_TRUE(m.ok());
  auto cache = std::dynamic_pointer_cast<RemovableCache>((*m)->GetCache());
  ASSERT_NE(cache, nullptr);
  auto wm = std::make_shared<WatchManager>(cache, platform::log_::KVLogger());
  ASSERT_TRUE((*m)->Add(wm).ok());
  Running r(std::move(*m));
  r.Run();
  ASSERT_TRUE(api_->Create(Context::Background(), kCMs, ns(), CM("first")).ok());
  auto ch = std::make_shared<Channel<GenericEvent>>(1024);
  auto reg = wm->NewRegistrar("test", ch);
  ASSERT_TRUE(reg.ok());
  ASSERT_TRUE((*reg)->AddWatch(Context::Background(), kCM).ok());
  ASSERT_TRUE((*reg)->AddWatch(Context::Background(), kCM).ok());
  const std::string my_ns = ns();
  auto next_mine = [&](std::chrono::milliseconds limit) -> std::string {
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    while (auto e = ch->Receive(ctx)) {
      if (e->object->GetNamespace() == my_ns) {
        cancel();
        return e->object->GetName();
      }
    }
    cancel();
    return "";
  };
  EXPECT_EQ(next_mine(std::chrono::seconds(10)), "first") << "the initial listing arrives";
  ASSERT_TRUE(api_->Create(Context::Background(), kCMs, ns(), CM("second")).ok());
  EXPECT_EQ(next_mine(std::chrono::seconds(10)), "second");
  EXPECT_EQ(next_mine(std::chrono::milliseconds(300)), "") << "one watch despite two adds";

  ASSERT_TRUE((*reg)->RemoveWatch(Context::Background(), kCM).ok());
  ASSERT_TRUE((*reg)->RemoveWatch(Context::Background(), kCM).ok());
  ASSERT_TRUE(api_->Create(Context::Background(), kCMs, ns(), CM("third")).ok());
  EXPECT_EQ(next_mine(std::chrono::milliseconds(500)), "") << "a removed watch stops delivering";
}

// A Widget nested deeper than the cache reads: the others of its kind are
// cached all the same; one that changes into such a Widget keeps in the
// cache the last state it could read, until its deletion takes it out.
TEST_F(ManagerClusterTest, AnUndecodableObjectStaysAsTheCacheHadIt) {
  ASSERT_TRUE(cluster().InstallCRDs({AGENT_SOURCE_DIR "/test/manifests/widgets.yaml"}).ok());
  const kube::GroupVersionKind widget{"intents.qalm.example", "v1alpha1", "Widget"};
  const std::string widgets = "/apis/intents.qalm.example/v1alpha1/namespaces/" + ns() + "/widgets";
  std::string deep = "1";
  for (int i = 0; i < 1100; ++i) deep = R"({"a":)" + deep + "}";
  auto admin = cluster().AdminClient();
  auto post = [&](const std::string& name, const std::string& spec) {
    auto r = admin.Do("POST", widgets,
                      R"({"apiVersion":"intents.qalm.example/v1alpha1","kind":"Widget",)"
                      R"("metadata":{"name":")" +
                          name + R"("},"spec":)" + spec + "}");
    ASSERT_TRUE(r.ok()) << r.status().message();
    ASSERT_EQ(r->status, 201) << r->body.substr(0, 300);
  };
  post("deep-listed", deep);
  post("grows", R"({"size":1})");
  auto m = Manager::New(config_, Options());
  ASSERT_TRUE(m.ok()) << m.status().message();
  std::shared_ptr<Cache> cache = (*m)->GetCache();
  ASSERT_TRUE(cache->GetInformer(Context::Background(), widget).ok());
  Manager& mgr = **m;
  Running r(std::move(*m));
  r.Run();
  // Once the cache runs: bounded, should its listing never complete.
  auto [sync_ctx, cancel_sync] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  ASSERT_TRUE(Eventually([&, &sync_ctx = sync_ctx] { return cache->WaitForCacheSync(sync_ctx); },
                         std::chrono::seconds(30)));
  cancel_sync();
  // The spec the cache holds, or why none.
  auto cached = [&](const std::string& name) -> std::string {
    kube::Unstructured u;
    u.SetGroupVersionKind(widget);
    Status s = cache->Get(Context::Background(), {ns(), name}, &u);
    if (kube::IsNotFound(s)) return "absent";
    if (!s.ok()) return s.message();
    return u.content()["spec"].dump();
  };
  EXPECT_EQ(cached("grows"), R"({"size":1})");
  EXPECT_EQ(cached("deep-listed"), "absent");

  auto grown = admin.Do("PATCH", widgets + "/grows", R"({"spec":)" + deep + "}",
                        "application/merge-patch+json");
  ASSERT_TRUE(grown.ok()) << grown.status().message();
  ASSERT_EQ(grown->status, 200) << grown->body.substr(0, 300);
  post("after", "{}");
  EXPECT_TRUE(Eventually([&] { return cached("after") == "{}"; }, std::chrono::seconds(10)));
  EXPECT_EQ(cached("grows"), R"({"size":1})");
  ASSERT_TRUE(api_->Delete(Context::Background(), {"intents.qalm.example", "v1alpha1", "widgets"},
                           ns(), "grows")
                  .ok());
  EXPECT_TRUE(Eventually([&] { return cached("grows") == "absent"; }, std::chrono::seconds(10)));
  EXPECT_GE(testing::Sample(mgr.GatherMetrics(), "rest_client_undecodable_objects_total",
                            {{"group", "intents.qalm.example"}, {"kind", "Widget"}})
                .value_or(0),
            2);
}

TEST_F(ManagerClusterTest, CleanupDeletesListedObjectsOnly) {
  const std::string tool(platform::deployment::kDeployToolAppLabelKey);
  for (const auto& [name, labels] : std::vector<std::pair<std::string, kube::StringMap>>{
           {"observer-config", {}}, {"kept", {}}, {"tool-owned", {{tool, "x"}}}}) {
    ASSERT_TRUE(api_->Create(Context::Background(), kCMs, ns(), CM(name, labels)).ok());
  }
  agent::pkg::cleanup::Resource cms{kCMs, {"observer-config", "tool-owned", "missing"}, {}, ns()};
  // The clusters group is not installed here: that entry is skipped.
  agent::pkg::cleanup::Resource unserved =
      agent::pkg::cleanup::DeprecatedExtensionResources().support_resources[4];
  unserved.namespace_ = ns();
  auto cleaner =
      agent::pkg::cleanup::NewResourceCleaner(api_, platform::log_::KVLogger(), {unserved, cms});
  ASSERT_TRUE(cleaner->Clean(Context::Background()).ok());
  auto left = api_->List(Context::Background(), kCMs, ns());
  ASSERT_TRUE(left.ok());
  std::set<std::string> names;
  for (const auto& o : left->items) names.insert(o.GetName());
  EXPECT_FALSE(names.count("observer-config"));
  EXPECT_TRUE(names.count("kept"));
  EXPECT_TRUE(names.count("tool-owned"));
}

}  // namespace
}  // namespace platform::manager
