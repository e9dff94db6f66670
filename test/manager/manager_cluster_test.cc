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
#include "platform/manager/watch_manager.h"
#include "test/cluster/fixture.h"

namespace platform::manager {
namespace {

using kube::testing::MakeObject;
using platform::testing::Eventually;

const kube::GroupVersionKind kCM{"", "v1", "ConfigMap"};
const kube::GroupVersionResource kCMs{"", "v1", "configmaps"};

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
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(count("flaky"), 3) << "no requeue after success";
  r.Stop();
  EXPECT_TRUE(r.result.ok()) << r.result.message();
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
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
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
