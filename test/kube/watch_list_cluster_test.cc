// The list-and-watch loop's streamed listing against a real API server: the
// initial events hold what a listing holds, the watch goes on from the
// bookmark that ends them, and a server with the feature switched off is
// listed instead; loops of many kinds started together against a server
// that turns streams away meet no refusal. A binary of its own: cases
// restart the server with other flags.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/context/scope_exit.h"
#include "platform/context/testing/eventually.h"
#include "platform/context/testing/running.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/kube/list_watch.h"
#include "platform/log/testing/log_capture.h"
#include "test/cluster/fixture.h"

namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Status;
using platform::kube::Json;
using platform::kube::Unstructured;
namespace kube = platform::kube;

const kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
const kube::GroupVersionResource kSecrets{"", "v1", "secrets"};

// What the loop handed on: the listed objects by name and the watch events.
class Store : public kube::ListWatchStore {
 public:
  void ListStarted() override {
    std::lock_guard l(mu_);
    ++started_;
    listed_.clear();
    completed_ = false;
  }
  Status ListItem(Unstructured& item) override {
    std::lock_guard l(mu_);
    listed_[item.GetName()] = item.content();
    return Status();
  }
  void ListCompleted() override {
    std::lock_guard l(mu_);
    completed_ = true;
  }
  bool Watched(kube::WatchEvent& e) override {
    std::lock_guard l(mu_);
    if (e.type != kube::kWatchBookmark) events_.push_back(e.type + " " + e.object.GetName());
    return true;
  }

  bool completed() {
    std::lock_guard l(mu_);
    return completed_;
  }
  int started() {
    std::lock_guard l(mu_);
    return started_;
  }
  std::map<std::string, Json> listed() {
    std::lock_guard l(mu_);
    return listed_;
  }
  std::vector<std::string> events() {
    std::lock_guard l(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  int started_ = 0;
  bool completed_ = false;
  std::map<std::string, Json> listed_;
  std::vector<std::string> events_;
};

// The requests a source made.
struct Requests {
  std::atomic<int> lists{0};
  std::atomic<int> streamed{0};
  std::atomic<int> watches{0};
};

class WatchListTest : public test::cluster::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    client_ = NewClient();
  }

  std::shared_ptr<kube::Client> NewClient() {
    auto cfg = kube::LoadClientConfig(cluster().admin_kubeconfig_path());
    EXPECT_TRUE(cfg.ok()) << cfg.status().message();
    if (!cfg.ok()) return nullptr;
    cfg->qps = -1;  // tests create many objects
    auto c = kube::NewClient(*cfg);
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c.ok() ? *c : nullptr;
  }

  // `gvr` in `ns` through `client`, streamed where `streamed` and the
  // server allow.
  static kube::ListWatchSource Source(std::shared_ptr<kube::Client> client,
                                      const kube::GroupVersionResource& gvr, const std::string& ns,
                                      bool streamed, Requests* r) {
    kube::ListWatchSource s;
    s.list_items = [=](const Context& ctx, const kube::ListOptions& o, const kube::ItemFunc& f) {
      ++r->lists;
      return client->ListItems(ctx, gvr, ns, o, f);
    };
    s.watch = [=](const Context& ctx, const kube::ListOptions& o) {
      ++(o.send_initial_events ? r->streamed : r->watches);
      return client->Watch(ctx, gvr, ns, o);
    };
    if (streamed) {
      s.watch_list = client->watch_list_support();
      s.watch_list_key = gvr.version;
    }
    return s;
  }

  // An observer's rules, with pages of five.
  kube::ListWatchOptions Options() {
    kube::ListWatchOptions o;
    o.name = "configmaps";
    o.log = capture_.logger();
    o.page_size = 5;
    o.watch_failures = kube::WatchFailurePolicy::kWatchAgain;
    o.relist = kube::RelistPolicy::kAfterBackoff;
    return o;
  }

  Status CreateConfigMaps(const std::string& ns, int n) {
    for (int i = 0; i < n; ++i) {
      auto c =
          client_->Create(ctx_, kConfigMaps, ns,
                          Unstructured(Json{{"apiVersion", "v1"},
                                            {"kind", "ConfigMap"},
                                            {"metadata", {{"name", "cm-" + std::to_string(i)}}},
                                            {"data", {{"i", std::to_string(i)}}}}));
      if (!c.ok()) return c.status();
    }
    return Status();
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<kube::Client> client_;
  platform::log_::testing::LogCapture capture_;
};

// The first state of a loop that lists and of one that streams, each run
// until its listing completes.
struct FirstStates {
  std::map<std::string, Json> listed;
  std::map<std::string, Json> streamed;
};

TEST_F(WatchListTest, TheStreamedListingHoldsWhatTheListingHolds) {
  struct Kind {
    const char* name;
    int objects;
  };
  // More objects than a page of the listing, and none.
  for (const Kind& kind : {Kind{"MoreThanAPage", 12}, Kind{"Empty", 0}}) {
    SCOPED_TRACE(kind.name);
    auto ns = cluster().CreateNamespace();
    ASSERT_TRUE(ns.ok()) << ns.status().message();
    ASSERT_TRUE(CreateConfigMaps(*ns, kind.objects).ok());
    FirstStates got;
    for (bool streamed : {false, true}) {
      Requests r;
      Store store;
      kube::ListWatch loop(Source(client_, kConfigMaps, *ns, streamed, &r), &store, Options());
      platform::testing::Running run([&](const Context& ctx) { loop.Run(ctx); });
      ASSERT_TRUE(platform::testing::Eventually([&] { return store.completed(); }));
      EXPECT_EQ(store.started(), 1);
      EXPECT_EQ(r.lists.load(), streamed ? 0 : 1);
      EXPECT_EQ(r.streamed.load(), streamed ? 1 : 0);
      EXPECT_FALSE(loop.resource_version().empty());
      (streamed ? got.streamed : got.listed) = store.listed();
    }
    EXPECT_EQ(got.listed.size(), static_cast<size_t>(kind.objects));
    // The same objects, field for field.
    EXPECT_EQ(got.streamed, got.listed);
  }
}

TEST_F(WatchListTest, AChangeAfterTheInitialEventsArrivesOnce) {
  ASSERT_TRUE(CreateConfigMaps(ns(), 3).ok());
  Requests r;
  Store store;
  kube::ListWatch loop(Source(client_, kConfigMaps, ns(), true, &r), &store, Options());
  platform::testing::Running run([&](const Context& ctx) { loop.Run(ctx); });
  ASSERT_TRUE(platform::testing::Eventually([&] { return store.completed(); }));
  ASSERT_TRUE(platform::testing::Eventually([&] { return !loop.resource_version().empty(); }));
  const std::string bookmark = loop.resource_version();
  auto patched = client_->Patch(ctx_, kConfigMaps, ns(), "cm-1", kube::PatchType::kMerge,
                                R"({"data":{"i":"changed"}})");
  ASSERT_TRUE(patched.ok()) << patched.status().message();
  EXPECT_GT(std::stoll(patched->GetResourceVersion()), std::stoll(bookmark));
  ASSERT_TRUE(platform::testing::Eventually([&] { return !store.events().empty(); }));
  EXPECT_TRUE(platform::testing::Consistently([&] { return store.events().size() == 1; }, 500ms));
  EXPECT_EQ(store.events(), std::vector<std::string>{"MODIFIED cm-1"});
  // The same watch went on: nothing was listed or opened again.
  EXPECT_EQ(r.streamed.load(), 1);
  EXPECT_EQ(r.watches.load(), 0);
  EXPECT_EQ(r.lists.load(), 0);
  EXPECT_EQ(store.started(), 1);
  EXPECT_EQ(loop.resource_version(), patched->GetResourceVersion());
}

// The server with the feature switched off refuses the request: the kind
// is listed, the refusal told once, and another kind of the same
// group-version on the same client lists without asking.
TEST_F(WatchListTest, AServerWithoutStreamedListingsIsListedAndToldOnce) {
  ASSERT_TRUE(CreateConfigMaps(ns(), 2).ok());
  ASSERT_TRUE(cluster().RestartApiServer({"--feature-gates=WatchList=false"}).ok());
  platform::ScopeExit restore([&] { EXPECT_TRUE(cluster().RestartApiServer().ok()); });
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  Requests configmaps_requests;
  Store configmaps;
  kube::ListWatch configmaps_loop(Source(client, kConfigMaps, ns(), true, &configmaps_requests),
                                  &configmaps, Options());
  platform::testing::Running run([&](const Context& ctx) { configmaps_loop.Run(ctx); });
  ASSERT_TRUE(platform::testing::Eventually([&] { return configmaps.completed(); }, 30s));
  EXPECT_EQ(configmaps.listed().size(), 2u);
  EXPECT_EQ(configmaps_requests.streamed.load(), 1);
  EXPECT_EQ(configmaps_requests.lists.load(), 1);

  Requests secrets_requests;
  Store secrets;
  kube::ListWatch secrets_loop(Source(client, kSecrets, ns(), true, &secrets_requests), &secrets,
                               Options());
  platform::testing::Running run_secrets([&](const Context& ctx) { secrets_loop.Run(ctx); });
  ASSERT_TRUE(platform::testing::Eventually([&] { return secrets.completed(); }, 30s));
  EXPECT_EQ(secrets_requests.streamed.load(), 0);
  EXPECT_EQ(secrets_requests.lists.load(), 1);

  const auto told = capture_.WithMessage(
      "The API server does not stream the initial state of v1 watches: listing instead");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].value("error", "").find("sendInitialEvents is forbidden"), std::string::npos)
      << told[0].dump();
}

// A server that turns HTTP/2 streams away now and then (a GOAWAY after some
// answers) and takes three streams on a connection: loops of many kinds,
// listed and streamed, started together, each list their kind once and
// meet no refusal.
TEST_F(WatchListTest, LoopsOfManyKindsStartedTogetherMeetNoRefusal) {
  constexpr int kObjects = 40;
  ASSERT_TRUE(CreateConfigMaps(ns(), kObjects).ok());
  for (int i = 0; i < kObjects; ++i) {
    auto c =
        client_->Create(ctx_, kSecrets, ns(),
                        Unstructured(Json{{"apiVersion", "v1"},
                                          {"kind", "Secret"},
                                          {"metadata", {{"name", "s-" + std::to_string(i)}}}}));
    ASSERT_TRUE(c.ok()) << c.status().message();
  }
  ASSERT_TRUE(
      cluster()
          .RestartApiServer({"--goaway-chance=0.02", "--http2-max-streams-per-connection=3"})
          .ok());
  platform::ScopeExit restore([&] { EXPECT_TRUE(cluster().RestartApiServer().ok()); });
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  const kube::GroupVersionResource kinds[] = {
      kConfigMaps,
      kSecrets,
      {"", "v1", "services"},
      {"", "v1", "serviceaccounts"},
      {"", "v1", "endpoints"},
      {"", "v1", "events"},
      {"", "v1", "limitranges"},
      {"", "v1", "resourcequotas"},
      {"", "v1", "persistentvolumeclaims"},
      {"", "v1", "podtemplates"},
      {"", "v1", "replicationcontrollers"},
      {"", "v1", "pods"},
      {"apps", "v1", "deployments"},
      {"apps", "v1", "replicasets"},
      {"apps", "v1", "statefulsets"},
      {"apps", "v1", "daemonsets"},
      {"apps", "v1", "controllerrevisions"},
      {"batch", "v1", "jobs"},
      {"batch", "v1", "cronjobs"},
      {"rbac.authorization.k8s.io", "v1", "roles"},
      {"rbac.authorization.k8s.io", "v1", "rolebindings"},
      {"networking.k8s.io", "v1", "networkpolicies"},
      {"networking.k8s.io", "v1", "ingresses"},
      {"policy", "v1", "poddisruptionbudgets"},
      {"coordination.k8s.io", "v1", "leases"},
      {"discovery.k8s.io", "v1", "endpointslices"},
      {"autoscaling", "v2", "horizontalpodautoscalers"},
      {"events.k8s.io", "v1", "events"},
      {"storage.k8s.io", "v1", "csistoragecapacities"},
      {"autoscaling", "v1", "horizontalpodautoscalers"},
  };
  struct Loop {
    Requests requests;
    Store store;
    std::unique_ptr<kube::ListWatch> loop;
    std::unique_ptr<platform::testing::Running> run;
  };
  std::mutex mu;
  std::vector<std::string> errors;
  std::vector<std::unique_ptr<Loop>> loops;
  for (bool streamed : {false, true}) {
    for (const auto& gvr : kinds) {
      auto l = std::make_unique<Loop>();
      kube::ListWatchOptions o = Options();
      o.name = gvr.resource;
      o.page_size = 1;
      o.on_error = [&](const Status& s) {
        std::lock_guard lock(mu);
        errors.push_back(s.message());
      };
      l->loop = std::make_unique<kube::ListWatch>(Source(client, gvr, ns(), streamed, &l->requests),
                                                  &l->store, o);
      loops.push_back(std::move(l));
    }
  }
  for (auto& l : loops) {
    l->run = std::make_unique<platform::testing::Running>(
        [loop = l->loop.get()](const Context& ctx) { loop->Run(ctx); });
  }
  for (auto& l : loops) {
    ASSERT_TRUE(platform::testing::Eventually([&] { return l->store.completed(); }, 60s));
  }
  for (size_t i = 0; i < loops.size(); ++i) {
    Loop& l = *loops[i];
    SCOPED_TRACE(kinds[i % std::size(kinds)].resource);
    // Listed once, whole.
    EXPECT_EQ(l.store.started(), 1);
    if (i % std::size(kinds) < 2) {
      EXPECT_EQ(l.store.listed().size(), static_cast<size_t>(kObjects));
    }
  }
  loops.clear();
  // A refusal in a cycle's error, or in a step the loops logged (a streamed
  // listing not opened, say).
  auto refusal = [](const std::string& text) {
    return text.find("REFUSED_STREAM") != std::string::npos ||
           text.find("refused the stream") != std::string::npos;
  };
  std::lock_guard lock(mu);
  for (const std::string& e : errors) EXPECT_FALSE(refusal(e)) << e;
  EXPECT_FALSE(refusal(capture_.Text()));
}

}  // namespace
