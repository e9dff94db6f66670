#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "agent/pkg/intent-agent/common/keys.h"
#include "agent/pkg/intent-agent/controllers/discovery_controller.h"
#include "agent/pkg/intent-agent/controllers/intent_cleaner.h"
#include "agent/pkg/intent-agent/controllers/intent_controller.h"
#include "agent/pkg/intent-agent/controllers/managedsecret_controller.h"
#include "agent/pkg/intent-agent/controllers/testing/env.h"
#include "agent/pkg/intent-agent/controllers/testing/intent_agent.h"
#include "platform/kube/errors.h"
#include "platform/kube/testing/forwarding_client.h"
#include "platform/manager/testing/metrics.h"
#include "test/cluster/fixture.h"

namespace agent::pkg::intent_agent::controllers {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Result;
using platform::Status;
using platform::kube::GroupVersionKind;
using platform::kube::GroupVersionResource;
using platform::kube::Json;
using platform::kube::Unstructured;
using platform::testing::Consistently;
using testing::Eventually;
namespace intentpb = ::qalm::agent::v1alpha1::intent;

const GroupVersionResource kWidgets{"intents.qalm.example", "v1alpha1", "widgets"};
const GroupVersionKind kWidgetGVK{"intents.qalm.example", "v1alpha1", "Widget"};
const GroupVersionResource kGadgets{"intents.qalm.example", "v1alpha1", "gadgets"};
const GroupVersionKind kGadgetGVK{"intents.qalm.example", "v1alpha1", "Gadget"};
using testing::kDetachConfigs;
const GroupVersionResource kGizmos{"intents.qalm.example", "v1alpha1", "gizmos"};
const GroupVersionResource kCRDs{"apiextensions.k8s.io", "v1", "customresourcedefinitions"};
using testing::kSecrets;

using Agent = testing::IntentAgent;

std::string WidgetBody(const std::string& ns, const std::string& name, const Json& extra) {
  Json body = {{"apiVersion", "intents.qalm.example/v1alpha1"},
               {"kind", "Widget"},
               {"metadata", {{"name", name}, {"namespace", ns}}},
               {"spec", {{"size", 1}}}};
  body.merge_patch(extra);
  return body.dump();
}

class IntentTest : public test::cluster::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    ASSERT_TRUE(cluster()
                    .InstallCRDs({AGENT_SOURCE_DIR "/test/manifests/widgets.yaml",
                                  AGENT_SOURCE_DIR "/deploy-crds/11-detachconfigs.yaml"})
                    .ok());
    uid_ = "uid-" + ns();
  }
  void TearDown() override {
    if (!agent_) return;
    agent_->env.Stop();
    if (HasFailure()) {
      for (const auto& r : agent_->env.logs().records()) {
        std::string line = r.name + " " + r.msg;
        for (const auto& [k, v] : r.fields) line += " " + k + "=" + v;
        if (!r.err.empty()) line += " err=" + r.err;
        std::fprintf(stderr, "log: %s\n", line.c_str());
      }
    }
  }

  void StartAgent(const std::string& kubeconfig = "",
                  std::chrono::milliseconds cache_wait = kCacheWaitBound) {
    agent_ = std::make_unique<Agent>();
    ASSERT_TRUE(agent_
                    ->Init(kubeconfig.empty() ? cluster().admin_kubeconfig_path() : kubeconfig,
                           {.uid = uid_,
                            .ns = ns(),
                            .lock = lock_,
                            .cache_wait = cache_wait,
                            .lagging_cache = lagging_,
                            .wrap_writes = wrap_writes_,
                            .rate_limiter = rate_limiter_})
                    .ok());
    agent_->env.Start();
  }
  // Stops the agent and starts a new one whose control plane holds what
  // `edit` leaves of the intents the old one held (false: left out), as
  // when intents change while the agent is down. `before_start` runs just
  // before the new agent starts.
  void RestartWith(const std::function<bool(intentpb::Intent&)>& edit,
                   const std::function<void()>& before_start = nullptr) {
    std::vector<intentpb::Intent> stored = cp().Intents();
    agent_->env.Stop();
    auto next = std::make_unique<Agent>();
    ASSERT_TRUE(
        next->Init(cluster().admin_kubeconfig_path(), {.uid = uid_, .ns = ns(), .lock = lock_})
            .ok());
    for (auto& in : stored) {
      if (edit(in)) next->env.server().PutIntent(in);
    }
    agent_ = std::move(next);
    if (before_start) before_start();
    agent_->env.Start();
  }

  test::controlplane::ControlPlaneServer& cp() { return agent_->env.server(); }
  // An admin client, whoever the agent runs as.
  std::shared_ptr<platform::kube::Client> api() {
    if (!admin_) {
      auto config = platform::kube::LoadKubeconfigFile(cluster().admin_kubeconfig_path());
      EXPECT_TRUE(config.ok());
      auto c = platform::kube::NewClient(*config);
      EXPECT_TRUE(c.ok());
      admin_ = *c;
    }
    return admin_;
  }

  // An intent id of this test (ids are the requests of every test's agent).
  std::string Id(const std::string& s) { return ns() + "-" + s; }

  void Put(const std::string& id, const std::string& body, const std::string& type = "Widget") {
    cp().PutIntent(testing::MakeIntent(id, type, body));
  }
  Result<Unstructured> Widget(const std::string& name) {
    return api()->Get(Context::Background(), kWidgets, ns(), name);
  }
  bool Gone(const GroupVersionResource& gvr, const std::string& name) {
    return platform::kube::IsNotFound(api()->Get(Context::Background(), gvr, ns(), name).status());
  }
  size_t PatchesOf(const std::string& id) {
    size_t n = 0;
    for (const auto& p : cp().Patches()) n += p.full_name().name() == id;
    return n;
  }
  std::vector<std::string> BodiesOf(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& p : cp().Patches()) {
      if (p.full_name().name() != id) continue;
      for (const auto& op : p.patch()) {
        if (op.path() == "/status/body") out.push_back(op.value().string_value());
      }
    }
    return out;
  }
  std::string Annotation(const Unstructured& u, const std::string& key) {
    auto a = u.GetAnnotations();
    auto it = a.find(key);
    return it == a.end() ? "<none>" : it->second;
  }
  void WriteStatus(const std::string& name, const Json& status,
                   const GroupVersionResource& gvr = kWidgets) {
    Edit(
        name,
        [&](Json& c) {
          if (status.is_null()) {
            c.erase("status");
          } else {
            c["status"] = status;
          }
        },
        gvr, true);
  }
  // Edits the live widget until the write goes through.
  void EditWidget(const std::string& name, const std::function<void(Json&)>& edit) {
    Edit(name, edit, kWidgets);
  }
  // Edits the live object (of this test's namespace unless its kind is
  // cluster-scoped) until the write goes through.
  void Edit(const std::string& name, const std::function<void(Json&)>& edit,
            const GroupVersionResource& gvr, bool status = false) {
    const std::string in = gvr == kGizmos ? "" : ns();
    ASSERT_TRUE(Eventually([&] {
      auto got = api()->Get(Context::Background(), gvr, in, name);
      if (!got.ok()) return false;
      edit(got->content());
      return (status ? api()->UpdateStatus(Context::Background(), gvr, in, *got)
                     : api()->Update(Context::Background(), gvr, in, *got))
          .ok();
    }));
  }
  // A cleaner over the agent's client (calling the API server through
  // `api` when set), of this test's cluster UID, which `update` refreshes
  // (never when empty).
  std::shared_ptr<IntentCleaner> Cleaner(std::shared_ptr<kind::Keeper> keeper,
                                         common::UpdateClusterMetadataFunc update = nullptr,
                                         IntentCleanerOptions options = {},
                                         std::shared_ptr<platform::kube::Client> api = nullptr) {
    auto client = agent_->env.manager().GetClient();
    if (api) {
      client = std::make_shared<platform::manager::Client>(
          std::move(api), client->mapper(), client->scheme(), agent_->env.manager().GetCache());
    }
    return std::make_shared<IntentCleaner>(
        Dependencies{
            .client = std::move(client),
            .intents = agent_->env.intents(),
            .log = agent_->env.manager().GetLogger(),
            .keeper = std::move(keeper),
            .cluster_uid = uid_,
            .detach_lock = lock_,
            .update_cluster_uid = std::move(update),
        },
        options);
  }
  // Makes a Widget of this test's namespace as this cluster applies it for
  // intent `id` (none is made for it).
  void MakeApplied(const std::string& name, const std::string& id) {
    Unstructured u(Json{
        {"apiVersion", "intents.qalm.example/v1alpha1"},
        {"kind", "Widget"},
        {"metadata", {{"name", name}, {"annotations", {{"IntentID", id}, {"cluster-uid", uid_}}}}},
        {"spec", {{"size", 1}}}});
    auto made = api()->Create(Context::Background(), kWidgets, ns(), u);
    ASSERT_TRUE(made.ok()) << made.status().message();
  }
  // Waits until the agent's cache holds intent `id` (or, `held` false, no
  // longer does).
  void AwaitCached(const std::string& id, bool held = true) {
    auto client = agent_->env.manager().GetClient();
    ASSERT_TRUE(Eventually([&] {
      adapter::Intent got;
      Status s = client->Get(Context::Background(), {"", id}, &got);
      return held ? s.ok() : platform::kube::IsNotFound(s);
    })) << id;
  }
  bool Logged(const std::string& msg, const std::string& err_part = "") {
    for (const auto& r : agent_->env.logs().records()) {
      if (r.msg == msg && r.err.find(err_part) != std::string::npos) return true;
    }
    return false;
  }

  // Pauses intent `id`, whose body is `body`, and waits until the agent's
  // cache holds it paused.
  void Pause(const std::string& id, const std::string& body) {
    auto in = testing::MakeIntent(id, "Widget", body);
    (*in.mutable_meta()->mutable_annotations())[PausedAnnotation()] = "true";
    cp().PutIntent(in);
    auto client = agent_->env.manager().GetClient();
    ASSERT_TRUE(Eventually([&] {
      adapter::Intent got;
      return client->Get(Context::Background(), {"", id}, &got).ok() &&
             got.GetAnnotations().count(PausedAnnotation()) == 1;
    }));
  }

  // Starts the agent, applies Widgets `gone` and `kept` of the intents of
  // those names, and restarts it with `gone` withdrawn and `kept` paused
  // meanwhile: no Widget is applied after the start, so only a cleaner
  // finds what `gone` left. `before_start` as RestartWith.
  void WithdrawWhileDown(const std::string& gone, const std::string& kept,
                         const std::function<void()>& before_start = nullptr) {
    StartAgent();
    Put(gone, WidgetBody(ns(), "gone", Json::object()));
    Put(kept, WidgetBody(ns(), "kept", Json::object()));
    ASSERT_TRUE(Eventually([&] { return PatchesOf(gone) >= 1 && PatchesOf(kept) >= 1; }));
    RestartWith(
        [&](intentpb::Intent& in) {
          if (in.full_name().name() == gone) return false;
          (*in.mutable_meta()->mutable_annotations())[PausedAnnotation()] = "true";
          return true;
        },
        before_start);
  }
  // A keeper of its own (the agent's watch would act too) that knows the
  // Widgets as applied.
  static std::shared_ptr<kind::Keeper> WidgetKeeper() {
    auto keeper = kind::NewKeeper();
    Unstructured widget;
    widget.SetGroupVersionKind(kWidgetGVK);
    EXPECT_TRUE(keeper->Add(&widget).ok());
    return keeper;
  }

  std::string uid_;
  // StartAgent makes the manager's cache a LaggingCache.
  bool lagging_ = false;
  // StartAgent has the intent reconciler write through what this makes.
  std::function<std::shared_ptr<platform::kube::Client>(std::shared_ptr<platform::kube::Client>)>
      wrap_writes_;
  // StartAgent has the intent reconciler's work queue wait what this makes.
  std::function<std::unique_ptr<platform::manager::RateLimiter>()> rate_limiter_;
  std::shared_ptr<common::DetachLock> lock_ = std::make_shared<common::DetachLock>();
  std::unique_ptr<Agent> agent_;
  std::shared_ptr<platform::kube::Client> admin_;
};

// An intent the control plane holds at the start, of a kind whose CRD
// exists, is applied at once even when the discovery controller comes to
// that CRD late (its reads of CRDs are held back here): the intent
// reconciler waits for the first CRD listing rather than taking the kind
// for a missing one and trying again only after the agent's 30 s.
TEST_F(IntentTest, FirstIntentAfterTheStartWaitsForTheFirstCRDListing) {
  agent_ = std::make_unique<Agent>();
  ASSERT_TRUE(
      agent_
          ->Init(
              cluster().admin_kubeconfig_path(),
              {.uid = uid_, .ns = ns(), .lock = lock_, .lagging_cache = true, .crd_requeue = 30s})
          .ok());
  agent_->env.lagging()->Delay(kind::kCRDGVK, 2s);
  const std::string id = Id("first");
  Put(id, WidgetBody(ns(), "first", Json::object()));
  agent_->env.Start();
  EXPECT_TRUE(Eventually([&] { return Widget("first").ok(); }, 20s));
  for (const auto& r : agent_->env.logs().records()) {
    EXPECT_EQ(r.msg.find("CRD of the GVK not found"), std::string::npos) << r.msg;
  }
}

TEST_F(IntentTest, OneIntentBecomesTheObjectAndItsStatusFollows) {
  StartAgent();
  const std::string id = Id("one");
  Put(id, WidgetBody(ns(), "w",
                     {{"metadata", {{"labels", {{"team", "a"}}}, {"annotations", {{"note", "x"}}}}},
                      {"status", {{"ignored", true}}}}));
  Result<Unstructured> w = Status::Error("not yet");
  ASSERT_TRUE(Eventually([&] { return (w = Widget("w")).ok(); }));
  EXPECT_EQ(w->content()["spec"], (Json{{"size", 1}}));
  EXPECT_EQ(w->GetLabels(), (platform::kube::StringMap{{"team", "a"}}));
  EXPECT_EQ(w->GetAnnotations(),
            (platform::kube::StringMap{{"note", "x"}, {"IntentID", id}, {"cluster-uid", uid_}}));
  EXPECT_FALSE(w->content().contains("status")) << "only metadata and spec are applied";

  ASSERT_TRUE(
      Eventually([&] { return cp().GetIntent(id)->status().phase() == intentpb::APPLIED; }));
  // The object's own add event may be reconciled before the control plane's
  // watch has brought the patched intent back into the cache; that pass sends
  // the same APPLIED once more. Nothing after that.
  EXPECT_TRUE(Consistently([&] { return PatchesOf(id) <= 2; }, 1s))
      << "APPLIED is sent once, or once more from a lagging cache";
  const size_t applied = PatchesOf(id);
  EXPECT_GE(applied, 1u);
  EXPECT_LE(applied, 2u) << "APPLIED is sent once, or once more from a lagging cache";
  EXPECT_TRUE(Consistently([&] { return PatchesOf(id) == applied; }, 1s))
      << "and then nothing more";
  EXPECT_EQ(PatchesOf(id), applied) << "and then nothing more";
  EXPECT_TRUE(BodiesOf(id).empty());

  WriteStatus("w", {{"ready", true}});
  ASSERT_TRUE(
      Eventually([&] { return BodiesOf(id) == std::vector<std::string>{R"({"ready":true})"}; }));

  WriteStatus("w", nullptr);
  ASSERT_TRUE(Eventually([&] { return BodiesOf(id).size() == 2; }));
  EXPECT_EQ(BodiesOf(id).back(), "{}");
  EXPECT_TRUE(Consistently([&] { return BodiesOf(id).size() == 2; }, 1s))
      << "the vanished status is sent once";
  EXPECT_EQ(BodiesOf(id).size(), 2u) << "the vanished status is sent once";
  EXPECT_EQ(cp().GetIntent(id)->status().body().raw(), "{}");
}

TEST_F(IntentTest, DriftIsUndoneAndAnotherClustersObjectIsIgnored) {
  StartAgent();
  const std::string id = Id("drift");
  Put(id, WidgetBody(ns(), "w", Json::object()));
  ASSERT_TRUE(Eventually([&] { return Widget("w").ok(); }));

  EditWidget("w", [](Json& c) { c["spec"]["size"] = 7; });
  EXPECT_TRUE(Eventually(
      [&] {
        auto w = Widget("w");
        return w.ok() && w->content()["spec"] == Json{{"size", 1}};
      },
      10s));

  EditWidget("w", [](Json& c) { c["metadata"]["annotations"]["added"] = "by-hand"; });
  EXPECT_TRUE(Eventually(
      [&] {
        auto w = Widget("w");
        return w.ok() && Annotation(*w, "added") == "<none>";
      },
      10s));

  ASSERT_TRUE(api()->Delete(Context::Background(), kWidgets, ns(), "w").ok());
  EXPECT_TRUE(Eventually([&] { return Widget("w").ok(); }, 10s)) << "recreated";

  // A body that labels its object for another cluster: the object's events
  // never reach the reconciler, so its drift stays.
  const std::string other = Id("other");
  Put(other, WidgetBody(ns(), "foreign",
                        {{"metadata", {{"labels", {{"cluster-uid", "another-cluster"}}}}}}));
  ASSERT_TRUE(Eventually([&] { return Widget("foreign").ok(); }));
  EditWidget("foreign", [](Json& c) { c["spec"]["size"] = 9; });
  EXPECT_TRUE(Consistently(
      [&] {
        auto f = Widget("foreign");
        return f.ok() && f->content()["spec"]["size"] == 9;
      },
      2s));
  auto f = Widget("foreign");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->content()["spec"]["size"], 9);
}

TEST_F(IntentTest, WithdrawalDeletesExceptWhileDetaching) {
  StartAgent();
  const std::string gone = Id("gone");
  // Its first status write fails: the object is written, so a withdrawal
  // must still find it.
  cp().FailPatches(1, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  Put(gone, WidgetBody(ns(), "gone", Json::object()));
  ASSERT_TRUE(Eventually([&] { return Widget("gone").ok(); }));
  cp().DeleteIntent(gone);
  EXPECT_TRUE(Eventually([&] { return Gone(kWidgets, "gone"); }));

  const std::string kept = Id("kept");
  Put(kept, WidgetBody(ns(), "kept", Json::object()));
  ASSERT_TRUE(Eventually([&] { return Widget("kept").ok(); }));
  lock_->Set();
  cp().DeleteIntent(kept);
  // A DetachConfig intent still applies, in the agent's namespace.
  const std::string dc = Id("dc");
  Put(dc,
      R"({"apiVersion":"intents.qalm.example/v1alpha1","kind":"DetachConfig",)"
      R"("metadata":{"name":"dc"},"spec":{"clusterUID":"x"}})",
      "DetachConfig");
  EXPECT_TRUE(Eventually([&] { return !Gone(kDetachConfigs, "dc"); }));
  EXPECT_TRUE(Consistently([&] { return Widget("kept").ok(); }, 1s))
      << "nothing is deleted while detaching";
  EXPECT_TRUE(Widget("kept").ok()) << "nothing is deleted while detaching";
}

// Forwards every call; the answer to the first create of a widget is lost
// once the server has made it: `lost` runs, and the create fails.
class LostCreateAnswer : public platform::kube::testing::ForwardingClient {
 public:
  LostCreateAnswer(std::shared_ptr<platform::kube::Client> inner, std::function<void()> lost)
      : ForwardingClient(std::move(inner)), lost_(std::move(lost)) {}
  Result<Unstructured> Create(const Context& ctx, const GroupVersionResource& gvr,
                              const std::string& ns, const Unstructured& obj,
                              const platform::kube::CreateOptions& o) override {
    auto made = ForwardingClient::Create(ctx, gvr, ns, obj, o);
    if (!made.ok() || gvr != kWidgets || lost_once_.exchange(true)) return made;
    lost_();
    return Status::Error("http2: stream reset after the request was sent");
  }

 private:
  std::function<void()> lost_;
  std::atomic<bool> lost_once_{false};
};

// A create that failed after the server made the object: the intent is
// withdrawn before any retry, and the withdrawal still finds the object.
TEST_F(IntentTest, AWithdrawalDeletesWhatAFailedCreateMade) {
  const std::string id = Id("lost");
  std::atomic<bool> made{false};
  wrap_writes_ = [&](std::shared_ptr<platform::kube::Client> inner) {
    return std::make_shared<LostCreateAnswer>(std::move(inner), [&] {
      made = !Gone(kWidgets, "lost");
      cp().DeleteIntent(id);
      auto client = agent_->env.manager().GetClient();
      EXPECT_TRUE(Eventually([&] {
        adapter::Intent got;
        return platform::kube::IsNotFound(client->Get(Context::Background(), {"", id}, &got));
      }));
    });
  };
  StartAgent();
  Put(id, WidgetBody(ns(), "lost", Json::object()));
  ASSERT_TRUE(
      Eventually([&] { return Logged("Reconciler error", "creating/updating intent " + id); }));
  ASSERT_TRUE(made) << "the server made the object";
  EXPECT_TRUE(Eventually([&] { return Gone(kWidgets, "lost"); }));
}

// A withdrawal finds its object by IntentID: that object and no other,
// neither another cluster's with the same ID nor one of an ID that merely
// starts the same, nor objects without an ID.
TEST_F(IntentTest, WithdrawalDeletesOnlyTheObjectOfItsIntentID) {
  StartAgent();
  const std::string id = Id("w");
  const std::string longer = Id("w0");
  Put(id, WidgetBody(ns(), "w", Json::object()));
  Put(longer, WidgetBody(ns(), "w0", Json::object()));
  ASSERT_TRUE(Eventually([&] { return PatchesOf(id) >= 1 && PatchesOf(longer) >= 1; }));
  auto create = [&](const std::string& name, const Json& annotations) {
    Unstructured u(Json{{"apiVersion", "intents.qalm.example/v1alpha1"},
                        {"kind", "Widget"},
                        {"metadata", {{"name", name}, {"annotations", annotations}}}});
    ASSERT_TRUE(api()->Create(Context::Background(), kWidgets, ns(), u).ok()) << name;
  };
  // Sorted before "w", so a read that took the first object of the ID
  // whatever its cluster would take this one.
  create("a-foreign", {{"IntentID", id}, {"cluster-uid", "another-cluster"}});
  create("plain", Json::object());
  // The withdrawal reads the agent's cache, which must hold both by then.
  auto client = agent_->env.manager().GetClient();
  ASSERT_TRUE(Eventually([&] {
    auto listed = client->List(Context::Background(), kWidgetGVK, {ns(), "", ""});
    if (!listed.ok()) return false;
    std::set<std::string> names;
    for (const auto& w : *listed) names.insert(w.GetName());
    return names.count("a-foreign") == 1 && names.count("plain") == 1;
  })) << "the agent's cache never held the new Widgets";

  cp().DeleteIntent(id);
  EXPECT_TRUE(Eventually([&] { return Gone(kWidgets, "w"); }));
  EXPECT_TRUE(Consistently(
      [&] {
        for (const char* name : {"a-foreign", "plain", "w0"}) {
          if (Gone(kWidgets, name)) return false;
        }
        return true;
      },
      1s));
  for (const char* name : {"a-foreign", "plain", "w0"}) {
    EXPECT_FALSE(Gone(kWidgets, name)) << name;
  }
}

// A withdrawal deletes what the cache showed only while it is still that:
// an object replaced under its name by someone else, or taken over in place
// by another intent (same UID), before the cache saw it stays. The delete
// fails with a conflict, and the retry, reading the cache anew, leaves it.
TEST_F(IntentTest, AWithdrawalLeavesWhatChangedSinceTheCacheRead) {
  lagging_ = true;
  StartAgent();
  const std::string replaced = Id("replaced"), taken = Id("taken"), taker = Id("taker");
  Put(replaced, WidgetBody(ns(), "r", Json::object()));
  Put(taken, WidgetBody(ns(), "t", Json::object()));
  ASSERT_TRUE(Eventually([&] { return PatchesOf(replaced) >= 1 && PatchesOf(taken) >= 1; }));
  // The copies a lagging cache would still hold.
  auto stale_r = Widget("r");
  auto stale_t = Widget("t");
  ASSERT_TRUE(stale_r.ok() && stale_t.ok());
  // Paused, the two intents leave their objects to what follows.
  Pause(replaced, WidgetBody(ns(), "r", Json::object()));
  Pause(taken, WidgetBody(ns(), "t", Json::object()));

  ASSERT_TRUE(api()->Delete(Context::Background(), kWidgets, ns(), "r").ok());
  Unstructured plain(Json{{"apiVersion", "intents.qalm.example/v1alpha1"},
                          {"kind", "Widget"},
                          {"metadata", {{"name", "r"}}}});
  ASSERT_TRUE(api()->Create(Context::Background(), kWidgets, ns(), plain).ok());
  Put(taker, WidgetBody(ns(), "t", Json::object()));
  ASSERT_TRUE(Eventually([&] {
    auto t = Widget("t");
    return t.ok() && Annotation(*t, "IntentID") == taker;
  }));

  agent_->env.lagging()->Lag(kWidgetGVK, replaced, {*stale_r});
  agent_->env.lagging()->Lag(kWidgetGVK, taken, {*stale_t});
  cp().DeleteIntent(replaced);
  cp().DeleteIntent(taken);
  EXPECT_TRUE(Eventually([&] {
    return agent_->env.lagging()->Answered() == 2 &&
           Logged("Reconciler error", "deleting intent " + replaced + ": ") &&
           Logged("Reconciler error", "deleting intent " + taken + ": ");
  })) << "each withdrawal met its stale copy and failed";
  // The retries have read the cache anew.
  EXPECT_TRUE(Consistently(
      [&] {
        auto r = Widget("r");
        auto t = Widget("t");
        return r.ok() && r->GetUID() != stale_r->GetUID() && t.ok() &&
               t->GetUID() == stale_t->GetUID();
      },
      1s))
      << "neither the replacement nor the taken-over object is deleted";
  auto r = Widget("r");
  ASSERT_TRUE(r.ok()) << "the replacement was deleted";
  EXPECT_NE(r->GetUID(), stale_r->GetUID());
  auto t = Widget("t");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->GetUID(), stale_t->GetUID()) << "the taken-over object was deleted";
  EXPECT_EQ(Annotation(*t, "IntentID"), taker);
}

// A body that moved its object leaves the old one behind (the cleaner only
// judges duplicates against a live intent); the withdrawal deletes every
// object the intent left, in every kind, even while one of them waits on a
// finalizer.
TEST_F(IntentTest, AWithdrawalDeletesEveryObjectItsIntentLeft) {
  ASSERT_TRUE(cluster().InstallCRDs({AGENT_SOURCE_DIR "/test/manifests/gizmos.yaml"}).ok());
  StartAgent();
  const std::string id = Id("moved");
  const std::string gizmo = "gizmo-" + ns();
  Put(id, WidgetBody(ns(), "w1", Json::object()));
  ASSERT_TRUE(Eventually([&] { return Widget("w1").ok(); }));
  // Deleting w1 (when its intent renames it) waits on its finalizer: a
  // withdrawal that took one object at a time would wait there too.
  EditWidget("w1", [](Json& c) { c["metadata"]["finalizers"] = {"test.qalm.example/hold"}; });
  Put(id, WidgetBody(ns(), "w2", Json::object()));
  ASSERT_TRUE(Eventually([&] { return Widget("w2").ok(); }));
  // Another kind: the widget stays until the withdrawal.
  Put(id, R"({"apiVersion":"intents.qalm.example/v1alpha1","kind":"Gizmo",)"
          R"("metadata":{"name":")" +
              gizmo + R"("},"spec":{"size":1}})");
  auto gizmo_gone = [&] {
    return platform::kube::IsNotFound(
        api()->Get(Context::Background(), kGizmos, "", gizmo).status());
  };
  ASSERT_TRUE(Eventually([&] { return !gizmo_gone(); }));
  auto client = agent_->env.manager().GetClient();
  ASSERT_TRUE(Eventually([&] {
    auto listed = client->List(Context::Background(), kWidgetGVK, {ns(), "", ""});
    if (!listed.ok()) return false;
    for (const auto& w : *listed) {
      if (w.GetName() == "w1") return w.content()["metadata"].contains("finalizers");
    }
    return false;
  }));

  cp().DeleteIntent(id);
  EXPECT_TRUE(Eventually([&] { return Gone(kWidgets, "w2") && gizmo_gone(); }));
  auto w1 = Widget("w1");
  ASSERT_TRUE(w1.ok());
  EXPECT_TRUE(w1->content()["metadata"].contains("deletionTimestamp"));
  EditWidget("w1", [](Json& c) { c["metadata"].erase("finalizers"); });
  EXPECT_TRUE(Eventually([&] { return Gone(kWidgets, "w1"); }));
}

// A body that renames its object, or moves it to another namespace: the
// intent's old object of that kind goes as soon as the new one is written,
// not at the cleaner's next pass. Objects with the intent's ID that this
// cluster did not stamp (another cluster's, or with no cluster-uid) stay.
TEST_F(IntentTest, ARenameDeletesTheOldObjectAtOnce) {
  StartAgent();
  auto elsewhere = cluster().CreateNamespace("test-moved-");
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.status().message();
  const std::string id = Id("renamed");
  Put(id, WidgetBody(ns(), "before", Json::object()));
  ASSERT_TRUE(Eventually([&] { return Widget("before").ok(); }));
  for (const auto& [name, annotations] : std::vector<std::pair<std::string, Json>>{
           {"foreign", {{"IntentID", id}, {"cluster-uid", "another-cluster"}}},
           {"unstamped", {{"IntentID", id}}},
           {"empty-uid", {{"IntentID", id}, {"cluster-uid", ""}}}}) {
    Unstructured u(Json{{"apiVersion", "intents.qalm.example/v1alpha1"},
                        {"kind", "Widget"},
                        {"metadata", {{"name", name}, {"annotations", annotations}}}});
    ASSERT_TRUE(api()->Create(Context::Background(), kWidgets, ns(), u).ok()) << name;
  }

  Put(id, WidgetBody(ns(), "after", Json::object()));
  EXPECT_TRUE(Eventually([&] { return Widget("after").ok() && Gone(kWidgets, "before"); }));
  Put(id, WidgetBody(*elsewhere, "after", Json::object()));
  EXPECT_TRUE(Eventually([&] {
    return api()->Get(Context::Background(), kWidgets, *elsewhere, "after").ok() &&
           Gone(kWidgets, "after");
  }));
  for (const char* name : {"foreign", "unstamped", "empty-uid"}) {
    EXPECT_FALSE(Gone(kWidgets, name)) << name;
  }
}

TEST_F(IntentTest, PausedAndUnknownKindsWriteNothing) {
  StartAgent();
  const std::string paused = Id("paused");
  auto in = testing::MakeIntent(paused, "Widget", WidgetBody(ns(), "p", Json::object()));
  (*in.mutable_meta()->mutable_annotations())[PausedAnnotation()] = "TRUE";
  cp().PutIntent(in);
  const std::string unknown = Id("unknown-kind");
  Put(unknown, R"({"apiVersion":"nowhere.example/v1","kind":"Thing","metadata":{"name":"t"}})");
  const std::string bad = Id("bad");
  Put(bad, "not json {secret}");
  // Far deeper than anything may recurse over, far below the message limit;
  // once copied or compared it would take the agent down, again after
  // every restart.
  const std::string deep = Id("deep");
  Put(deep, R"({"apiVersion":"intents.qalm.example/v1alpha1","kind":"Widget",)"
            R"("metadata":{"name":"deep","namespace":")" +
                ns() + R"("},"spec":{"secret":)" + std::string(200000, '[') +
                std::string(200000, ']') + "}}");
  // A later intent shows that the earlier ones have been through.
  const std::string marker = Id("marker");
  Put(marker, WidgetBody(ns(), "m", Json::object()));
  ASSERT_TRUE(Eventually([&] { return PatchesOf(marker) >= 1; }));
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : agent_->env.logs().records()) {
      if (r.msg == "CRD of the GVK not found, requeue after 300 milliseconds") return true;
    }
    return false;
  }));
  // The results themselves: a requeue without error for the unknown kind,
  // nothing for the paused intent.
  auto requeue = agent_->intent->Reconcile(Context::Background(), {"", unknown});
  ASSERT_TRUE(requeue.ok()) << requeue.status().message();
  EXPECT_EQ(requeue->requeue_after, 300ms);
  EXPECT_FALSE(requeue->requeue);
  auto left = agent_->intent->Reconcile(Context::Background(), {"", paused});
  ASSERT_TRUE(left.ok()) << left.status().message();
  EXPECT_TRUE(left->IsZero());
  EXPECT_TRUE(Consistently(
      [&] {
        return Gone(kWidgets, "p") && Gone(kWidgets, "deep") &&
               PatchesOf(paused) + PatchesOf(unknown) + PatchesOf(bad) + PatchesOf(deep) == 0;
      },
      1s));
  EXPECT_TRUE(Gone(kWidgets, "p"));
  EXPECT_TRUE(Gone(kWidgets, "deep"));
  EXPECT_EQ(PatchesOf(paused) + PatchesOf(unknown) + PatchesOf(bad) + PatchesOf(deep), 0u);
  EXPECT_TRUE(Eventually([&] {
    return Logged("Reconciler error",
                  "unmarshalling intent " + deep + ": JSON nested deeper than 1000 levels");
  }));
  bool bad_logged = false;
  for (const auto& r : agent_->env.logs().records()) {
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
    bad_logged |= r.err.find("unmarshalling intent " + bad + ": ") != std::string::npos;
  }
  EXPECT_TRUE(bad_logged);
}

// An intent whose kind has no CRD is counted while it waits: once its body
// names a kind that has one it is applied and no longer counted, and a
// withdrawn one is not counted either.
TEST_F(IntentTest, IntentsWaitingForTheirCRDAreCounted) {
  StartAgent();
  auto waiting = [&] {
    return platform::manager::testing::Sample(agent_->env.manager().GetMetricsRegistry()->Collect(),
                                              "intents_waiting", {{"reason", "crd_missing"}})
        .value_or(-1);
  };
  EXPECT_EQ(waiting(), 0) << "present from the start";
  const std::string fixed = Id("fixed-later");
  const std::string withdrawn = Id("withdrawn");
  const std::string thing =
      R"({"apiVersion":"nowhere.example/v1","kind":"Thing","metadata":{"name":"t"}})";
  Put(fixed, thing);
  Put(withdrawn, thing);
  Put(Id("applied"), WidgetBody(ns(), "a", Json::object()));
  ASSERT_TRUE(Eventually([&] { return waiting() == 2; }));
  ASSERT_TRUE(Eventually([&] { return Widget("a").ok(); }));
  EXPECT_EQ(waiting(), 2) << "an applied intent is not counted";
  Put(fixed, WidgetBody(ns(), "f", Json::object()));
  ASSERT_TRUE(Eventually([&] { return Widget("f").ok(); }));
  EXPECT_TRUE(Eventually([&] { return waiting() == 1; }));
  cp().DeleteIntent(withdrawn);
  EXPECT_TRUE(Eventually([&] { return waiting() == 0; }));
}

// Work-queue items waited for, each as often as it failed.
struct Waits {
  std::mutex mu;
  std::map<std::string, int> by_item;
  // How often an item that names `id` was waited for.
  int Of(const std::string& id) {
    std::lock_guard<std::mutex> l(mu);
    int n = 0;
    for (const auto& [item, count] : by_item) {
      if (item.find(id) != std::string::npos) n += count;
    }
    return n;
  }
};

// Records each wait into `waits`; each is `delay`.
class RecordingLimiter : public platform::manager::RateLimiter {
 public:
  RecordingLimiter(std::shared_ptr<Waits> waits, platform::Clock::duration delay)
      : waits_(std::move(waits)), delay_(delay) {}
  platform::Clock::duration When(const std::string& item) override {
    std::lock_guard<std::mutex> l(waits_->mu);
    ++waits_->by_item[item];
    return delay_;
  }
  void Forget(const std::string&) override {}
  int NumRequeues(const std::string&) override { return 0; }

 private:
  std::shared_ptr<Waits> waits_;
  platform::Clock::duration delay_;
};

// A failed intent is retried on the reconciler's own limiter: each failure
// waits what it says (here briefly, so that it fails again and again).
TEST_F(IntentTest, AFailedIntentWaitsTheConfiguredLimiter) {
  auto waits = std::make_shared<Waits>();
  rate_limiter_ = [waits] { return std::make_unique<RecordingLimiter>(waits, 50ms); };
  StartAgent();
  const std::string bad = Id("bad");
  Put(bad, "not json {secret}");
  EXPECT_TRUE(Eventually([&] { return waits->Of(bad) >= 3; })) << waits->Of(bad);
}

TEST_F(IntentTest, AnIntentAboveGrpcsDefaultMessageSizeFailsAloneWhileOthersApply) {
  StartAgent();
  const std::string before = Id("before");
  Put(before, WidgetBody(ns(), "before", Json::object()));
  ASSERT_TRUE(Eventually([&] { return PatchesOf(before) >= 1; }));
  // Over gRPC's default 4 MiB limit, and more than the API server takes as
  // one object: it must reach the reconciler and fail there.
  const std::string big = Id("big");
  Put(big, WidgetBody(ns(), "big", {{"spec", {{"filler", std::string(5u << 20, 'x')}}}}));
  const std::string after = Id("after");
  Put(after, WidgetBody(ns(), "after", Json::object()));
  ASSERT_TRUE(Eventually([&] { return PatchesOf(after) >= 1; }));
  EXPECT_TRUE(Eventually([&] {
    for (const auto& r : agent_->env.logs().records()) {
      if (r.msg != "Reconciler error") continue;
      for (const auto& [k, v] : r.fields) {
        if (k == "name" && v == big) return true;
      }
    }
    return false;
  }));
  EXPECT_TRUE(Gone(kWidgets, "big"));
  EXPECT_EQ(PatchesOf(big), 0u);
}

TEST_F(IntentTest, RestartChangesNothingAndDeletesWhatWasWithdrawnMeanwhile) {
  StartAgent();
  const std::string a = Id("a");
  const std::string b = Id("b");
  Put(a, WidgetBody(ns(), "a", Json::object()));
  Put(b, WidgetBody(ns(), "b", Json::object()));
  ASSERT_TRUE(Eventually([&] { return PatchesOf(a) >= 1 && PatchesOf(b) >= 1; }));
  WriteStatus("a", {{"ready", true}});
  ASSERT_TRUE(Eventually([&] { return BodiesOf(a).size() == 1; }));
  // The control plane keeps its intents; b is withdrawn while nobody runs.
  // The Widget is read once the first agent has stopped, so that whatever
  // it still wrote is no part of what the restart is compared with.
  Result<Unstructured> before = Status::Error("not read");
  RestartWith([&](intentpb::Intent& in) { return in.full_name().name() != b; },
              [&] { before = Widget("a"); });
  ASSERT_TRUE(before.ok());
  EXPECT_TRUE(Eventually([&] { return Gone(kWidgets, "b"); }));
  EXPECT_TRUE(Consistently(
      [&] {
        auto a_now = Widget("a");
        return a_now.ok() && a_now->GetResourceVersion() == before->GetResourceVersion() &&
               PatchesOf(a) == 0;
      },
      1s));
  auto after = Widget("a");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->GetResourceVersion(), before->GetResourceVersion());
  EXPECT_EQ(PatchesOf(a), 0u);
}

// The reconcilers see only the kinds applied since the start: an intent
// withdrawn while the agent was down, with no other intent of its kind
// applied since, leaves its object to the cleaner's first pass, which lists
// every kind of the intent CRD groups and the managed Secrets.
TEST_F(IntentTest, TheFirstCleanerPassDeletesWhatWasWithdrawnWhileDown) {
  const std::string gone = Id("gone"), kept = Id("kept");
  WithdrawWhileDown(gone, kept);

  auto create = [&](const GroupVersionResource& gvr, Json obj) {
    auto made = api()->Create(Context::Background(), gvr, ns(), Unstructured(std::move(obj)));
    ASSERT_TRUE(made.ok()) << made.status().message();
  };
  auto widget = [&](const std::string& name, const Json& annotations) {
    return Json{{"apiVersion", "intents.qalm.example/v1alpha1"},
                {"kind", "Widget"},
                {"metadata", {{"name", name}, {"annotations", annotations}}}};
  };
  create(kWidgets, widget("foreign", {{"IntentID", gone}, {"cluster-uid", "another-cluster"}}));
  create(kWidgets, widget("plain", {{"cluster-uid", uid_}}));
  auto secret = [&](const std::string& name, Json annotations) {
    return Json{{"apiVersion", "v1"},
                {"kind", "Secret"},
                {"metadata",
                 {{"name", name},
                  {"labels", {{common::CrdTypeLabel(), common::kManagedSecretCrdType}}},
                  {"annotations", std::move(annotations)}}},
                {"stringData", {{"k", "v"}}}};
  };
  const std::string ms = ns() + "/ms";
  create(kSecrets, secret("ms", {{"IntentID", ms}, {"cluster-uid", uid_}}));
  create(kSecrets, secret("ms-retained",
                          {{"IntentID", ms}, {"cluster-uid", uid_}, {RetainAnnotation(), "TRUE"}}));
  create(kSecrets, secret("ms-foreign", {{"IntentID", ms}, {"cluster-uid", "another-cluster"}}));

  auto client = agent_->env.manager().GetClient();
  ASSERT_TRUE(Eventually([&] {
    adapter::Intent got;
    return !agent_->keeper->CrdName(kWidgetGVK).empty() &&
           client->Get(Context::Background(), {"", kept}, &got).ok();
  }));
  EXPECT_TRUE(Consistently(
      [&] { return agent_->keeper->IntentKinds().empty() && !Gone(kWidgets, "gone"); }, 1s));
  ASSERT_TRUE(agent_->keeper->IntentKinds().empty());
  ASSERT_FALSE(Gone(kWidgets, "gone")) << "nothing but the cleaner finds it";

  Cleaner(agent_->keeper)->Run(Context::Background());
  EXPECT_TRUE(Gone(kWidgets, "gone"));
  EXPECT_TRUE(Gone(kSecrets, "ms"));
  for (const char* name : {"kept", "foreign", "plain"}) {
    EXPECT_FALSE(Gone(kWidgets, name)) << name;
  }
  for (const char* name : {"ms-retained", "ms-foreign"}) {
    EXPECT_FALSE(Gone(kSecrets, name)) << name;
  }
}

// A withdrawal the reconcilers cannot find: of an intent paused since the
// start (its kind never applied) and of one whose body changed kind while
// the agent was down (the old kind never recorded). Every pass sweeps every
// kind, not only the first.
TEST_F(IntentTest, EveryCleanerPassFindsWithdrawalsOfKindsNotAppliedSinceTheStart) {
  ASSERT_TRUE(cluster().InstallCRDs({AGENT_SOURCE_DIR "/test/manifests/gizmos.yaml"}).ok());
  StartAgent();
  const std::string paused = Id("paused"), moved = Id("moved");
  const std::string gizmo = "gizmo-" + ns();
  Put(paused, WidgetBody(ns(), "p", Json::object()));
  Put(moved, WidgetBody(ns(), "m", Json::object()));
  ASSERT_TRUE(Eventually([&] { return PatchesOf(paused) >= 1 && PatchesOf(moved) >= 1; }));
  RestartWith([&](intentpb::Intent& in) {
    if (in.full_name().name() == paused) {
      (*in.mutable_meta()->mutable_annotations())[PausedAnnotation()] = "true";
    } else if (in.full_name().name() == moved) {
      in.mutable_spec()->mutable_body()->set_raw(
          R"({"apiVersion":"intents.qalm.example/v1alpha1","kind":"Gizmo",)"
          R"("metadata":{"name":")" +
          gizmo + R"("},"spec":{"size":1}})");
    }
    return true;
  });
  auto gizmo_gone = [&] {
    return platform::kube::IsNotFound(
        api()->Get(Context::Background(), kGizmos, "", gizmo).status());
  };
  ASSERT_TRUE(Eventually([&] { return !gizmo_gone(); }));
  AwaitCached(paused);
  auto cleaner = Cleaner(agent_->keeper);
  cleaner->Run(Context::Background());
  ASSERT_TRUE(Widget("p").ok() && Widget("m").ok()) << "nothing is withdrawn yet";

  cp().DeleteIntent(paused);
  cp().DeleteIntent(moved);
  EXPECT_TRUE(Eventually(gizmo_gone)) << "the reconciler deletes the kind it applied";
  AwaitCached(paused, false);
  AwaitCached(moved, false);
  EXPECT_TRUE(Consistently([&] { return Widget("p").ok() && Widget("m").ok(); }, 1s))
      << "nothing but the cleaner finds them";
  ASSERT_TRUE(Widget("p").ok() && Widget("m").ok()) << "nothing but the cleaner finds them";
  cleaner->Run(Context::Background());
  EXPECT_TRUE(Gone(kWidgets, "p"));
  EXPECT_TRUE(Gone(kWidgets, "m"));
}

// Until the agent's cache has listed the intents, every intent reads as
// missing: a pass then judges nothing withdrawn. A cleaner of the manager
// sweeps as soon as the intents are listed, not an interval later.
TEST_F(IntentTest, TheCleanerJudgesNothingBeforeTheIntentsAreListedAndSweepsRightAfter) {
  const std::string gone = Id("gone"), kept = Id("kept");
  WithdrawWhileDown(gone, kept, [&] { cp().HoldEnumerate(true); });
  ASSERT_TRUE(cp().WaitForHeldEnumerates(1, 20s));
  // Told of the Widgets, as a cleaner of a running agent would be.
  auto keeper = WidgetKeeper();
  Cleaner(keeper, nullptr, {.cache_wait = 1s})->Run(Context::Background());
  EXPECT_FALSE(Gone(kWidgets, "kept")) << "judged withdrawn before the intents were listed";
  EXPECT_FALSE(Gone(kWidgets, "gone"));

  // An hour between passes: only the first can delete "gone" in time.
  ASSERT_TRUE(Cleaner(agent_->keeper, nullptr, {.interval = 1h})
                  ->SetupWithManager(agent_->env.manager())
                  .ok());
  EXPECT_TRUE(Consistently([&] { return !Gone(kWidgets, "gone"); }, 1s));
  EXPECT_FALSE(Gone(kWidgets, "gone"));
  cp().HoldEnumerate(false);
  EXPECT_TRUE(Eventually([&] { return Gone(kWidgets, "gone"); }));
  EXPECT_FALSE(Gone(kWidgets, "kept"));
}

// Forwards every call; `before_delete` runs before each delete is sent.
class DeleteHook : public platform::kube::testing::ForwardingClient {
 public:
  DeleteHook(std::shared_ptr<platform::kube::Client> inner,
             std::function<void(const std::string& name)> before_delete)
      : ForwardingClient(std::move(inner)), before_delete_(std::move(before_delete)) {}
  Status Delete(const Context& ctx, const GroupVersionResource& gvr, const std::string& ns,
                const std::string& name, const platform::kube::DeleteOptions& o) override {
    before_delete_(name);
    return ForwardingClient::Delete(ctx, gvr, ns, name, o);
  }

 private:
  std::function<void(const std::string&)> before_delete_;
};

// Two intents withdrawn while the agent was down; one is put back while the
// sweep deletes the other's object, after its own object's page was read.
// Put back with the same body it writes nothing, so only a look-up just
// before the delete keeps its object.
TEST_F(IntentTest, AnIntentPutBackDuringASweepKeepsItsObject) {
  StartAgent();
  const std::string first = Id("a"), back = Id("b");
  Put(first, WidgetBody(ns(), "a", Json::object()));
  Put(back, WidgetBody(ns(), "b", Json::object()));
  ASSERT_TRUE(Eventually([&] { return PatchesOf(first) >= 1 && PatchesOf(back) >= 1; }));
  RestartWith([](intentpb::Intent&) { return false; });
  auto before = Widget("b");
  ASSERT_TRUE(before.ok());
  std::atomic<bool> put_back{false};
  auto hook = std::make_shared<DeleteHook>(api(), [&](const std::string& name) {
    if (name != "a" || put_back.exchange(true)) return;
    Put(back, WidgetBody(ns(), "b", Json::object()));
    AwaitCached(back);
  });
  Cleaner(agent_->keeper, nullptr, {}, hook)->Run(Context::Background());
  ASSERT_TRUE(put_back);
  EXPECT_TRUE(Gone(kWidgets, "a"));
  auto after = Widget("b");
  ASSERT_TRUE(after.ok()) << "deleted though its intent was back";
  EXPECT_EQ(after->GetUID(), before->GetUID());
}

// Forwards every call; each listing of widgets that holds one of the
// test's records the test's objects gone by then, and then takes `pause`.
class SlowWidgetPages : public platform::kube::testing::ForwardingClient {
 public:
  SlowWidgetPages(std::shared_ptr<platform::kube::Client> inner, std::string ns,
                  std::function<int()> gone, std::chrono::milliseconds pause)
      : ForwardingClient(std::move(inner)),
        ns_(std::move(ns)),
        gone_(std::move(gone)),
        pause_(pause) {}
  Result<platform::kube::UnstructuredList> List(const Context& ctx, const GroupVersionResource& gvr,
                                                const std::string& ns,
                                                const platform::kube::ListOptions& o) override {
    auto page = ForwardingClient::List(ctx, gvr, ns, o);
    if (!page.ok() || gvr != kWidgets) return page;
    for (const auto& item : page->items) {
      if (item.GetNamespace() != ns_) continue;
      gone_before.push_back(gone_());
      std::this_thread::sleep_for(pause_);
      break;
    }
    return page;
  }
  // Per page of the test's objects, how many of them were gone before it.
  std::vector<int> gone_before;

 private:
  std::string ns_;
  std::function<int()> gone_;
  std::chrono::milliseconds pause_;
};

// A sweep deletes what a page left before it reads the next, and bounds
// each page, not the listing of a kind: four slow pages, each within the
// bound, take longer than it together.
TEST_F(IntentTest, ASweepDeletesPageByPageWithinABoundPerPage) {
  StartAgent();
  const std::vector<std::string> names = {"w0", "w1", "w2", "w3"};
  for (const auto& n : names) MakeApplied(n, Id("withdrawn-" + n));
  auto gone = [&] {
    int n = 0;
    for (const auto& name : names) n += Gone(kWidgets, name);
    return n;
  };
  auto slow = std::make_shared<SlowWidgetPages>(api(), ns(), gone, 400ms);
  auto cleaner =
      Cleaner(WidgetKeeper(), nullptr, {.sweep_page_wait = 1s, .sweep_page_size = 1}, slow);
  EXPECT_TRUE(cleaner->DeleteWithdrawn(Context::Background()).ok());
  EXPECT_EQ(gone(), 4);
  EXPECT_EQ(slow->gone_before, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(IntentTest, DiscoveryFollowsALateCRDAndItsDeletion) {
  auto crd_gone = [&](const std::shared_ptr<platform::kube::Client>& c) {
    return platform::kube::IsNotFound(
        c->Get(Context::Background(), kCRDs, "", "gadgets.intents.qalm.example").status());
  };
  StartAgent();
  (void)api()->Delete(Context::Background(), kCRDs, "", "gadgets.intents.qalm.example");
  ASSERT_TRUE(Eventually([&] { return crd_gone(api()); }, 30s));

  const std::string id = Id("gadget");
  Put(id, R"({"apiVersion":"intents.qalm.example/v1alpha1","kind":"Gadget",)"
          R"("metadata":{"name":"g","namespace":")" +
              ns() + R"("},"spec":{"n":1}})");
  EXPECT_TRUE(Consistently([&] { return PatchesOf(id) == 0; }, 1s));
  EXPECT_EQ(PatchesOf(id), 0u);

  ASSERT_TRUE(cluster().InstallCRDs({AGENT_SOURCE_DIR "/test/manifests/gadgets.yaml"}).ok());
  EXPECT_TRUE(Eventually([&] { return !Gone(kGadgets, "g") && PatchesOf(id) >= 1; }));
  EXPECT_TRUE(Eventually([&] { return agent_->registrar->Watched().count(kGadgetGVK) == 1; }));

  ASSERT_TRUE(api()->Delete(Context::Background(), kCRDs, "", "gadgets.intents.qalm.example").ok());
  EXPECT_TRUE(Eventually([&] { return agent_->registrar->Watched().count(kGadgetGVK) == 0; }, 30s));
  // The keeper forgets the CRD just after its watches go.
  EXPECT_TRUE(Eventually([&] { return agent_->keeper->CrdName(kGadgetGVK).empty(); }));
}

TEST_F(IntentTest, AForbiddenKindFailsWithinTheBoundWhileOthersApply) {
  ASSERT_TRUE(cluster().InstallCRDs({AGENT_SOURCE_DIR "/test/manifests/sprockets.yaml"}).ok());
  // An agent that may handle widgets and read CRDs, and nothing of sprockets.
  auto user = cluster().MintUser("intent-agent-" + ns());
  ASSERT_TRUE(user.ok()) << user.status().message();
  const std::string role = "intent-agent-" + ns();
  auto rbac = [&](const std::string& resource, const std::string& json) {
    auto obj = Unstructured::FromJSON(json);
    ASSERT_TRUE(obj.ok());
    auto made = api()->Create(Context::Background(), {"rbac.authorization.k8s.io", "v1", resource},
                              "", *obj);
    ASSERT_TRUE(made.ok()) << made.status().message();
  };
  rbac("clusterroles",
       R"({"metadata":{"name":")" + role +
           R"("},"rules":[)"
           R"({"apiGroups":["intents.qalm.example"],"resources":["widgets","widgets/status"],)"
           R"("verbs":["*"]},{"apiGroups":["apiextensions.k8s.io"],)"
           R"("resources":["customresourcedefinitions"],"verbs":["get","list","watch"]}]})");
  rbac("clusterrolebindings", R"({"metadata":{"name":")" + role +
                                  R"("},"roleRef":{"apiGroup":"rbac.authorization.k8s.io",)"
                                  R"("kind":"ClusterRole","name":")" +
                                  role + R"("},"subjects":[{"kind":"User","name":")" + user->name +
                                  R"("}]})");
  StartAgent(user->kubeconfig_path, 1s);

  const std::string forbidden = Id("sprocket");
  Put(forbidden, R"({"apiVersion":"intents.qalm.example/v1alpha1","kind":"Sprocket",)"
                 R"("metadata":{"name":"s","namespace":")" +
                     ns() + R"("}})");
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& r : agent_->env.logs().records()) {
          if (r.err.find("creating/updating intent " + forbidden) != std::string::npos &&
              r.err.find("Kind=Sprocket") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      20s))
      << "the failure names the kind";
  const std::string widget = Id("widget");
  Put(widget, WidgetBody(ns(), "w", Json::object()));
  EXPECT_TRUE(Eventually([&] { return Widget("w").ok() && PatchesOf(widget) >= 1; }, 20s));
  EXPECT_EQ(PatchesOf(forbidden), 0u);
}

TEST_F(IntentTest, CleanerDeletesDuplicatesOnlyOfThisCluster) {
  StartAgent();
  auto create = [&](const std::string& name, const std::string& intent_id, const std::string& uid) {
    Json meta = {{"name", name}, {"annotations", Json::object()}};
    if (!intent_id.empty()) meta["annotations"]["IntentID"] = intent_id;
    if (!uid.empty()) meta["annotations"]["cluster-uid"] = uid;
    Unstructured u(Json{
        {"apiVersion", "intents.qalm.example/v1alpha1"}, {"kind", "Widget"}, {"metadata", meta}});
    ASSERT_TRUE(api()->Create(Context::Background(), kWidgets, ns(), u).ok()) << name;
  };
  auto keeper = WidgetKeeper();
  auto owned = Cleaner(keeper);
  IntentCleaner& cleaner = *owned;
  // A pass before any of the objects below exists.
  cleaner.Run(Context::Background());

  // "named": a-named and b-named share an intent whose body names b-named.
  const std::string named = Id("named");
  auto in = testing::MakeIntent(named, "Widget", WidgetBody(ns(), "b-named", Json::object()));
  (*in.mutable_meta()->mutable_annotations())[PausedAnnotation()] = "true";
  cp().PutIntent(in);
  create("a-named", named, uid_);
  create("b-named", named, uid_);
  // "lost": its intent is gone; of the duplicates the first is kept, the
  // second is garbage, and the sweep of the pass takes both.
  create("a-lost", Id("lost"), uid_);
  create("b-lost", Id("lost"), uid_);
  // Strangers: another cluster's duplicates, and objects without IntentID.
  create("a-stranger", Id("stranger"), "another-cluster");
  create("b-stranger", Id("stranger"), "another-cluster");
  create("a-plain", "", uid_);
  create("b-plain", "", uid_);

  auto client = agent_->env.manager().GetClient();
  // The cache must hold the paused intent before its body can be checked.
  ASSERT_TRUE(Eventually([&] {
    adapter::Intent got;
    return client->Get(Context::Background(), {"", named}, &got).ok();
  }));

  lock_->Set();
  cleaner.Run(Context::Background());
  EXPECT_FALSE(Gone(kWidgets, "b-lost")) << "no pass while detaching";
  lock_->Reset();

  // A failed refresh of the cluster UID skips the pass, and says so.
  Cleaner(keeper, [](const Context&, std::shared_ptr<platform::kube::Client>) {
    return Result<std::string>(Status::Error("stack-config unreadable"));
  })->Run(Context::Background());
  EXPECT_TRUE(Logged("failed to update clusterUID", "stack-config unreadable"));
  EXPECT_FALSE(Gone(kWidgets, "b-lost"));

  ASSERT_TRUE(Eventually([&] {
    auto listed = client->List(Context::Background(), kWidgetGVK, {ns(), "", ""});
    return listed.ok() && listed->size() == 8;
  }));
  auto found = cleaner.ListActualIntents(Context::Background());
  ASSERT_TRUE(found.ok()) << found.status().message();
  std::set<std::string> garbage;
  for (const auto& g : found->garbage) garbage.insert(g.GetName());
  EXPECT_EQ(garbage, (std::set<std::string>{"a-named", "b-lost"}));
  cleaner.Run(Context::Background());
  EXPECT_TRUE(Gone(kWidgets, "a-named"));
  EXPECT_FALSE(Gone(kWidgets, "b-named"));
  EXPECT_TRUE(Gone(kWidgets, "a-lost")) << "withdrawn: every pass sweeps";
  EXPECT_TRUE(Gone(kWidgets, "b-lost"));
  for (const char* name : {"a-stranger", "b-stranger", "a-plain", "b-plain"}) {
    EXPECT_FALSE(Gone(kWidgets, name)) << name;
  }

  // A copy read before its object was replaced under the same name (by
  // someone else): the replacement stays.
  create("a-lost", Id("lost"), uid_);
  auto stale = Widget("a-lost");
  ASSERT_TRUE(stale.ok());
  ASSERT_TRUE(api()->Delete(Context::Background(), kWidgets, ns(), "a-lost").ok());
  create("a-lost", "", "");
  EXPECT_TRUE(cleaner.CleanIntents(Context::Background(), {*stale}).ok());
  auto replacement = Widget("a-lost");
  ASSERT_TRUE(replacement.ok()) << "the replacement was deleted";
  EXPECT_NE(replacement->GetUID(), stale->GetUID());
}

// One object of a kind served in two versions is one object, whichever
// version its intent names; a version the CRD stops serving is no longer
// watched, listed or deleted through.
TEST_F(IntentTest, AKindOfTwoVersionsIsNeverItsOwnDuplicate) {
  ASSERT_TRUE(cluster().InstallCRDs({AGENT_SOURCE_DIR "/test/manifests/doohickeys.yaml"}).ok());
  const GroupVersionResource v1{"intents.qalm.example", "v1", "doohickeys"};
  const GroupVersionResource v2{"intents.qalm.example", "v2", "doohickeys"};
  const GroupVersionKind v1_kind{"intents.qalm.example", "v1", "Doohickey"};
  const GroupVersionKind v2_kind{"intents.qalm.example", "v2", "Doohickey"};
  StartAgent();
  auto body = [&](const std::string& version, const std::string& name) {
    return R"({"apiVersion":"intents.qalm.example/)" + version +
           R"(","kind":"Doohickey","metadata":{"name":")" + name + R"(","namespace":")" + ns() +
           R"("},"spec":{"n":1}})";
  };
  const std::string a = Id("a"), b = Id("b");
  Put(a, body("v1", "a"), "Doohickey");
  Put(b, body("v2", "b"), "Doohickey");
  ASSERT_TRUE(Eventually([&] {
    auto kinds = agent_->keeper->IntentKinds();
    return PatchesOf(a) >= 1 && PatchesOf(b) >= 1 &&
           std::set<GroupVersionKind>(kinds.begin(), kinds.end()) ==
               std::set<GroupVersionKind>{v1_kind, v2_kind};
  }));
  auto client = agent_->env.manager().GetClient();
  ASSERT_TRUE(Eventually([&] {
    auto one = client->List(Context::Background(), v1_kind, {ns(), "", ""});
    auto two = client->List(Context::Background(), v2_kind, {ns(), "", ""});
    return one.ok() && two.ok() && one->size() == 2 && two->size() == 2;
  }));
  auto uid = [&](const std::string& name) {
    auto got = api()->Get(Context::Background(), v1, ns(), name);
    return got.ok() ? got->GetUID() : "<gone>";
  };
  const std::string uid_a = uid("a"), uid_b = uid("b");
  Cleaner(agent_->keeper)->Run(Context::Background());
  EXPECT_EQ(uid("a"), uid_a);
  EXPECT_EQ(uid("b"), uid_b);
  EXPECT_FALSE(Logged("deleting unknown/duplicate intent"));

  // v1 is no longer served (v2 stores); the mark makes a later install put
  // the manifest back.
  ASSERT_TRUE(Eventually([&] {
    auto crd = api()->Get(Context::Background(), kCRDs, "", "doohickeys.intents.qalm.example");
    if (!crd.ok()) return false;
    crd->content()["metadata"]["annotations"].erase("agent-test/manifest-hash");
    for (auto& v : crd->content()["spec"]["versions"]) {
      v["served"] = v["name"] == "v2";
      v["storage"] = v["name"] == "v2";
    }
    return api()->Update(Context::Background(), kCRDs, "", *crd).ok();
  }));
  EXPECT_TRUE(Eventually([&] {
    auto watched = agent_->registrar->Watched();
    auto kinds = agent_->keeper->IntentKinds();
    return watched.count(v1_kind) == 0 && watched.count(v2_kind) == 1 &&
           kinds == std::vector<GroupVersionKind>{v2_kind};
  }));
  cp().DeleteIntent(a);
  EXPECT_TRUE(Eventually([&] { return Gone(v2, "a"); })) << "deleted through the served version";
  EXPECT_FALSE(Gone(v2, "b"));
}

// A body may name a namespace for a cluster-scoped kind; the object is
// made without one, and is found again, so drift is undone and its status
// reported.
TEST_F(IntentTest, AClusterScopedObjectNamedInANamespaceStaysReconciled) {
  ASSERT_TRUE(cluster().InstallCRDs({AGENT_SOURCE_DIR "/test/manifests/gizmos.yaml"}).ok());
  StartAgent();
  const std::string id = Id("gizmo");
  const std::string name = "gizmo-" + ns();
  Put(id,
      R"({"apiVersion":"intents.qalm.example/v1alpha1","kind":"Gizmo",)"
      R"("metadata":{"name":")" +
          name + R"(","namespace":")" + ns() + R"("},"spec":{"size":1}})",
      "Gizmo");
  auto gizmo = [&] { return api()->Get(Context::Background(), kGizmos, "", name); };
  ASSERT_TRUE(Eventually([&] { return gizmo().ok() && PatchesOf(id) >= 1; }));

  Edit(
      name, [](Json& c) { c["spec"]["size"] = 7; }, kGizmos);
  EXPECT_TRUE(Eventually(
      [&] {
        auto g = gizmo();
        return g.ok() && g->content()["spec"] == Json{{"size", 1}};
      },
      10s))
      << "drift undone";
  WriteStatus(name, {{"ready", true}}, kGizmos);
  EXPECT_TRUE(
      Eventually([&] { return BodiesOf(id) == std::vector<std::string>{R"({"ready":true})"}; }));

  cp().DeleteIntent(id);
  EXPECT_TRUE(Eventually([&] { return platform::kube::IsNotFound(gizmo().status()); }));
}

}  // namespace
}  // namespace agent::pkg::intent_agent::controllers
