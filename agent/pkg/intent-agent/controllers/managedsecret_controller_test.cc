#include "agent/pkg/intent-agent/controllers/managedsecret_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "agent/pkg/intent-agent/controllers/testing/env.h"
#include "platform/kube/base64.h"
#include "platform/kube/errors.h"
#include "platform/log/testing/kv_capture.h"
#include "test/cluster/fixture.h"

namespace agent::pkg::intent_agent::controllers {
namespace {

using platform::Context;
using platform::Result;
using platform::kube::Base64Encode;
using platform::kube::Json;
using platform::kube::StringMap;
using platform::kube::Unstructured;
using testing::Eventually;
using testing::MakeIntent;
namespace intentpb = ::qalm::agent::v1alpha1::intent;

using testing::kSecrets;
constexpr char kUID[] = "uid-this";
constexpr char kCrdType[] = "qalm.example/crd-type";
constexpr char kRetain[] = "qalm.example/managedsecret-retain";
constexpr char kOverlay[] = "qalm.example/managedsecret-overlay";

class ManagedSecretTest : public test::cluster::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    ASSERT_TRUE(env_.Init(cluster().admin_kubeconfig_path(), 0, /*lagging=*/true).ok());
  }
  void TearDown() override { env_.Stop(); }

  void Start() {
    reconciler_ = std::make_shared<ManagedSecretReconciler>(Dependencies{
        .client = env_.manager().GetClient(),
        .intents = env_.intents(),
        .log = trace_.logger(),
        .intent_status_writer = env_.intent_client(),
        .cluster_uid = "stale",
        .detach_lock = lock_,
        .update_cluster_uid = [](const Context&, std::shared_ptr<platform::kube::Client>)
            -> Result<std::string> { return std::string(kUID); },
    });
    ASSERT_TRUE(reconciler_->SetupWithManager(env_.manager()).ok());
    env_.Start();
  }

  std::string Id(const std::string& name) { return ns() + "/" + name; }

  // A ManagedSecret intent for the Secret `name` of the test namespace.
  // `status_body`: the intent's status body, when it has one.
  void Put(const std::string& id, const Json& secret, const StringMap& annotations = {},
           const std::optional<std::string>& status_body = std::nullopt) {
    Json ms = {{"apiVersion", "intents.qalm.example/v1alpha1"},
               {"kind", "ManagedSecret"},
               {"metadata", {{"name", "ms"}, {"namespace", ns()}}},
               {"spec", {{"secret", secret}}}};
    intentpb::Intent in = MakeIntent(id, "ManagedSecret", ms.dump());
    for (const auto& [k, v] : annotations) (*in.mutable_meta()->mutable_annotations())[k] = v;
    if (status_body) in.mutable_status()->mutable_body()->set_raw(*status_body);
    env_.server().PutIntent(in);
  }
  static Json SecretOf(const std::string& name, const Json& data = {{"k", "djE="}}) {
    return {{"metadata", {{"name", name}}}, {"data", data}};
  }

  Result<Unstructured> Live(const std::string& name) {
    return env_.api()->Get(Context::Background(), kSecrets, ns(), name);
  }
  bool Gone(const std::string& name) { return platform::kube::IsNotFound(Live(name).status()); }
  // A Secret made directly, as another writer would.
  void Make(const std::string& name, const StringMap& annotations, const StringMap& labels = {},
            const std::string& in = "") {
    Unstructured s(Json{{"apiVersion", "v1"},
                        {"kind", "Secret"},
                        {"metadata", {{"name", name}}},
                        {"data", {{"k", "b3JpZ2luYWw="}}}});
    (void)s.SetAnnotations(annotations);
    (void)s.SetLabels(labels);
    auto made = env_.api()->Create(Context::Background(), kSecrets, in.empty() ? ns() : in, s);
    ASSERT_TRUE(made.ok()) << made.status().message();
  }
  void Edit(const std::string& name, const std::function<void(Unstructured&)>& f) {
    ASSERT_TRUE(Eventually([&] {
      auto live = Live(name);
      if (!live.ok()) return false;
      f(*live);
      return env_.api()->Update(Context::Background(), kSecrets, ns(), *live).ok();
    }));
  }
  bool Applied(const std::string& id) {
    auto got = env_.server().GetIntent(id);
    return got && got->status().phase() == intentpb::APPLIED;
  }
  size_t PatchesOf(const std::string& id) {
    size_t n = 0;
    for (const auto& p : env_.server().Patches()) n += p.full_name().name() == id;
    return n;
  }
  bool Logged(const std::string& msg) {
    for (const auto& m : trace_.messages()) {
      if (m == msg) return true;
    }
    return false;
  }
  // The value of a record's field `key`; empty when it has none.
  static std::string FieldOf(const platform::log_::testing::KVCapture::Record& r,
                             const std::string& key) {
    for (const auto& [k, v] : r.fields) {
      if (k == key) return v;
    }
    return "";
  }
  // Both logs: the reconciler's at every verbosity and the framework's.
  std::vector<platform::log_::testing::KVCapture::Record> AllRecords() {
    auto out = trace_.records();
    for (auto& r : env_.logs().records()) out.push_back(std::move(r));
    return out;
  }

  testing::IntentEnv env_;
  std::shared_ptr<common::DetachLock> lock_ = std::make_shared<common::DetachLock>();
  std::shared_ptr<ManagedSecretReconciler> reconciler_;
  platform::log_::testing::KVCapture trace_{100};
};

TEST_F(ManagedSecretTest, CreatedWithMarkersDriftUndoneRetainedOnWithdrawal) {
  Start();
  const std::string id = Id("s");
  // The intent's own IntentID and cluster-uid annotations must not replace
  // the markers.
  Put(id, SecretOf("s"),
      {{"generation", "3"}, {"IntentID", "someone-else"}, {"cluster-uid", "other"}, {"x", "y"}});
  ASSERT_TRUE(Eventually([&] { return Applied(id); }));
  auto live = Live("s");
  ASSERT_TRUE(live.ok());
  StringMap a = live->GetAnnotations();
  EXPECT_EQ(a["IntentID"], id);
  EXPECT_EQ(a["cluster-uid"], kUID) << "the refreshed UID is stamped";
  EXPECT_EQ(a["qalm-generation"], "3");
  EXPECT_EQ(a.count("generation"), 0u);
  EXPECT_EQ(a["x"], "y");
  EXPECT_EQ(live->GetLabels()[kCrdType], "qalm-managed");
  EXPECT_EQ(Json::parse(env_.server().GetIntent(id)->status().body().raw()),
            (Json{{"observed_generation", 3}}));
  Edit("s", [](Unstructured& s) {
    StringMap a = s.GetAnnotations();
    a[kRetain] = "TRUE";
    a["added"] = "by-user";
    (void)s.SetAnnotations(a);
    s.content()["data"]["k"] = "ZHJpZnQ=";
  });
  ASSERT_TRUE(Eventually([&] {
    auto l = Live("s");
    return l.ok() && (*l->Field({"data", "k"})) == "djE=" && !l->GetAnnotations().count("added");
  }));
  EXPECT_EQ(Live("s")->GetAnnotations()[kRetain], "TRUE");
  // A reconcile that read the intent before its status came back may have
  // sent it once more; from now on an unchanged status is never sent.
  const size_t patches = PatchesOf(id);
  Edit("s", [](Unstructured& s) { s.content()["data"]["k"] = "ZHJpZnQ="; });
  ASSERT_TRUE(Eventually([&] {
    auto l = Live("s");
    return l.ok() && (*l->Field({"data", "k"})) == "djE=";
  }));
  EXPECT_EQ(PatchesOf(id), patches) << "an unchanged status is not sent again";

  // Withdrawn: only the retained Secret stays; another of the intent's goes,
  // one that another cluster stamped stays.
  Make("extra", {{"IntentID", id}, {"cluster-uid", kUID}}, {{kCrdType, "qalm-managed"}});
  Make("foreign", {{"IntentID", id}, {"cluster-uid", "uid-other"}});
  env_.server().DeleteIntent(id);
  ASSERT_TRUE(Eventually([&] { return Gone("extra"); }));
  EXPECT_TRUE(Live("s").ok());
  EXPECT_TRUE(Live("foreign").ok());
  EXPECT_TRUE(Logged("intent not found, keeping its secret: another cluster's"));
}

// A withdrawal deletes a Secret only as the cache showed it: one changed
// since (here asked to be retained) fails the delete with a conflict, and
// the retry, reading it anew, keeps it.
TEST_F(ManagedSecretTest, AWithdrawalDeletesASecretOnlyAsRead) {
  Start();
  const std::string id = Id("kept");
  Put(id, SecretOf("s"));
  ASSERT_TRUE(Eventually([&] { return Applied(id); }));
  auto stale = Live("s");
  ASSERT_TRUE(stale.ok());
  // While detaching nothing is reconciled, so only the withdrawal below
  // meets the stale copy.
  lock_->Set();
  Edit("s", [](Unstructured& s) {
    StringMap a = s.GetAnnotations();
    a[kRetain] = "true";
    (void)s.SetAnnotations(a);
  });
  env_.server().DeleteIntent(id);
  auto client = env_.manager().GetClient();
  ASSERT_TRUE(Eventually([&] {
    adapter::Intent intent;
    Unstructured secret;
    secret.SetGroupVersionKind({"", "v1", "Secret"});
    return platform::kube::IsNotFound(client->Get(Context::Background(), {"", id}, &intent)) &&
           client->Get(Context::Background(), {ns(), "s"}, &secret).ok() &&
           secret.GetAnnotations().count(kRetain) == 1;
  }));
  env_.lagging()->Lag({"", "v1", "Secret"}, id, {*stale});
  lock_->Reset();
  // Any change of the Secret reconciles its intent.
  Edit("s", [](Unstructured& s) {
    StringMap a = s.GetAnnotations();
    a["touched"] = "1";
    (void)s.SetAnnotations(a);
  });
  EXPECT_TRUE(Eventually([&] {
    if (env_.lagging()->Answered() != 1) return false;
    for (const auto& r : AllRecords()) {
      if (r.msg == "Reconciler error" &&
          r.err.find("deleting secret " + id + ": ") != std::string::npos) {
        return true;
      }
    }
    return false;
  })) << "the withdrawal met the stale copy and failed";
  EXPECT_TRUE(Eventually([&] {
    return Logged("intent not found, keeping its secret: marked to be retained");
  })) << "the retry read it anew";
  auto live = Live("s");
  ASSERT_TRUE(live.ok()) << "the retained Secret was deleted";
  EXPECT_EQ(live->GetUID(), stale->GetUID());
}

TEST_F(ManagedSecretTest, RenameDeletesTheOldSecret) {
  Start();
  const std::string id = Id("old");
  Put(id, SecretOf("old"));
  ASSERT_TRUE(Eventually([&] { return Live("old").ok(); }));
  Edit("old", [](Unstructured& s) {
    StringMap a = s.GetAnnotations();
    a[kRetain] = "true";
    (void)s.SetAnnotations(a);
  });
  Make("foreign-stale", {{"IntentID", id}, {"cluster-uid", "uid-other"}});
  Put(id, SecretOf("new"), {{"generation", "4"}});
  ASSERT_TRUE(Eventually([&] { return Gone("old") && Live("new").ok(); }));
  EXPECT_TRUE(Live("foreign-stale").ok()) << "another cluster's Secret is not ours to delete";

  // A status body without bytes reads as the empty map.
  const std::string empty = Id("empty");
  Put(empty, SecretOf("empty"), {{"generation", "2"}}, "");
  ASSERT_TRUE(Eventually([&] { return Applied(empty); }));
  EXPECT_EQ(Json::parse(env_.server().GetIntent(empty)->status().body().raw()),
            (Json{{"observed_generation", 2}}));
}

// Secrets that only carry the intent's ID (a user's, with or without this
// cluster's UID) are at other coordinates than the intent's Secret, but
// were never written for it: a sync of the live intent leaves them.
TEST_F(ManagedSecretTest, ASyncDeletesOnlyTheSecretsItWrote) {
  Start();
  const std::string id = Id("mine");
  Put(id, SecretOf("mine"));
  ASSERT_TRUE(Eventually([&] { return Applied(id); }));
  Make("user-id-only", {{"IntentID", id}});
  Make("user-this-cluster", {{"IntentID", id}, {"cluster-uid", kUID}});
  // Each Secret made brings a sync of the intent; a new generation another.
  Put(id, SecretOf("mine"), {{"generation", "2"}});
  ASSERT_TRUE(Eventually([&] {
    auto got = env_.server().GetIntent(id);
    return got && got->status().body().raw().find("\"observed_generation\":2") != std::string::npos;
  }));
  // A sync that met the user's Secrets says it passed over each; one that
  // deleted either would say that instead.
  auto passed_over = [&](const std::string& name, const std::string& msg) {
    for (const auto& r : trace_.records()) {
      if (r.msg == msg && FieldOf(r, "name") == name) return true;
    }
    return false;
  };
  EXPECT_TRUE(Eventually([&] {
    return passed_over("user-id-only", "skipping stale secret without this cluster's UID") &&
           passed_over("user-this-cluster",
                       "skipping secret not written for a ManagedSecret intent");
  })) << "no sync passed over the user's Secrets";
  EXPECT_TRUE(Live("user-id-only").ok());
  EXPECT_TRUE(Live("user-this-cluster").ok());
  EXPECT_TRUE(Live("mine").ok());
  EXPECT_TRUE(Logged("skipping secret not written for a ManagedSecret intent"));
}

// A labelled Secret with the intent's ID but no cluster-uid, or an empty one,
// is nobody's the agent knows: as the cleaner does, neither a withdrawal nor
// a sync deletes it, while one stamped with this cluster's UID goes.
TEST_F(ManagedSecretTest, ASecretWithoutThisClustersUIDIsNeverDeleted) {
  Start();
  const StringMap managed = {{kCrdType, "qalm-managed"}};
  struct Case {
    std::string secret;
    StringMap annotations;
    bool deleted;
  };
  const std::string withdrawn = Id("withdrawn"), live = Id("live");
  const std::vector<Case> cases = {
      {"w-no-uid", {{"IntentID", withdrawn}}, false},
      {"w-empty-uid", {{"IntentID", withdrawn}, {"cluster-uid", ""}}, false},
      {"w-ours", {{"IntentID", withdrawn}, {"cluster-uid", kUID}}, true},
      {"l-no-uid", {{"IntentID", live}}, false},
      {"l-empty-uid", {{"IntentID", live}, {"cluster-uid", ""}}, false},
      {"l-ours", {{"IntentID", live}, {"cluster-uid", kUID}}, true},
  };
  Put(live, SecretOf("l-current"));
  ASSERT_TRUE(Eventually([&] { return Applied(live); }));
  for (const auto& c : cases) Make(c.secret, c.annotations, managed);
  // Each Secret made reconciles its intent: the withdrawn one's deletes, the
  // live one's sync deletes what lies elsewhere than its Secret. The ones
  // stamped with this cluster's UID come last in the index's key order, so
  // once they are gone the others were judged.
  ASSERT_TRUE(Eventually([&] { return Gone("w-ours") && Gone("l-ours"); }));
  for (const auto& c : cases) {
    EXPECT_EQ(Gone(c.secret), c.deleted) << c.secret;
  }
  // The log says what was done with each: a line that speaks of deleting
  // names a Secret that went, and each of the withdrawn intent's Secrets has
  // a line naming it that says whether it went.
  for (const auto& r : trace_.records()) {
    if (r.msg.find("delet") == std::string::npos) continue;
    const std::string named = FieldOf(r, "name");
    EXPECT_TRUE(!named.empty() && Gone(named)) << "\"" << r.msg << "\" about " << named;
  }
  for (const auto& c : cases) {
    if (c.secret.rfind("w-", 0) != 0) continue;
    const std::string said = c.deleted
                                 ? "intent not found, deleted its secret"
                                 : "intent not found, keeping its secret: not stamped with this "
                                   "cluster's UID";
    bool found = false;
    for (const auto& r : trace_.records()) found |= r.msg == said && FieldOf(r, "name") == c.secret;
    EXPECT_TRUE(found) << c.secret << ": no line \"" << said << "\"";
  }
  EXPECT_TRUE(Logged("skipping stale secret without this cluster's UID"));
  EXPECT_TRUE(Live("l-current").ok());
}

TEST_F(ManagedSecretTest, OverlaysAndBadInput) {
  Start();
  struct Case {
    std::string name;
    Json secret;
    StringMap annotations;
    // Expected data and stringData of the Secret; null data: none written.
    Json data;
    Json string_data;
  };
  const auto b64 = [](const std::string& s) { return Base64Encode(s); };
  const std::vector<Case> cases = {
      {"bad-ns",
       {{"metadata", {{"name", "bad-ns"}, {"namespace", "elsewhere"}}}, {"data", {{"k", "djE="}}}},
       {},
       nullptr,
       nullptr},
      {"bad-b64", SecretOf("bad-b64"), {{kOverlay, "***"}}, nullptr, nullptr},
      {"bad-tpl", SecretOf("bad-tpl"), {{kOverlay, b64("{{ now }}")}}, nullptr, nullptr},
      {"bad-body", SecretOf("bad-body"), {{kOverlay, b64("data:\n  k: [1]\n")}}, nullptr, nullptr},
      {"string-only",
       SecretOf("string-only"),
       {{kOverlay, b64(R"({"stringData":{"u":"{{ .data.k | b64dec }}"}})")}},
       {{"k", "djE="}, {"u", b64("v1")}},
       nullptr},
      {"yaml-data",
       SecretOf("yaml-data"),
       {{kOverlay, b64("data:\n  plain: text value\n")}},
       {{"plain", b64("text value")}},
       nullptr},
  };
  for (const auto& c : cases) Put(Id(c.name), c.secret, c.annotations);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.data.is_null()) continue;
    ASSERT_TRUE(Eventually([&] { return Applied(Id(c.name)); }));
    auto live = Live(c.name);
    ASSERT_TRUE(live.ok());
    EXPECT_EQ(*live->Field({"data"}), c.data);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.data.is_null()) continue;
    EXPECT_TRUE(Gone(c.name));
    EXPECT_EQ(PatchesOf(Id(c.name)), 0u);
  }
}

TEST_F(ManagedSecretTest, BadGenerationFailsAfterTheSecretIsWritten) {
  Start();
  Put(Id("gen"), SecretOf("gen"), {{"generation", "seven"}});
  ASSERT_TRUE(Eventually([&] { return Logged("parsing intent generation"); }));
  EXPECT_TRUE(Live("gen").ok());
  EXPECT_EQ(PatchesOf(Id("gen")), 0u);
}

TEST_F(ManagedSecretTest, ForeignSecretStrippedThenAdopted) {
  Start();
  const std::string id = Id("f");
  Make("f", {{"IntentID", id}, {"cluster-uid", "uid-other"}, {"keep", "1"}},
       {{kCrdType, "qalm-managed"}});
  // A Secret with an empty cluster-uid is ours to sync.
  Make("e", {{"IntentID", Id("e")}, {"cluster-uid", ""}});
  Put(id, SecretOf("f"));
  Put(Id("e"), SecretOf("e"));
  ASSERT_TRUE(Eventually([&] {
    auto l = Live("f");
    return l.ok() && !l->GetAnnotations().count("IntentID");
  }));
  auto f = Live("f");
  EXPECT_EQ(f->GetAnnotations(), (StringMap{{"keep", "1"}}));
  EXPECT_TRUE(f->GetLabels().empty());
  EXPECT_EQ(*f->Field({"data", "k"}), "b3JpZ2luYWw=") << "stripped, not synced";
  ASSERT_TRUE(Eventually([&] { return Applied(Id("e")); }));
  EXPECT_EQ(Live("e")->GetAnnotations()["cluster-uid"], kUID);

  // The next event of the intent adopts it.
  Put(id, SecretOf("f"), {{"generation", "2"}});
  ASSERT_TRUE(Eventually([&] { return Applied(id); }));
  EXPECT_EQ(Live("f")->GetAnnotations()["cluster-uid"], kUID);
}

// The Secrets of an intent come from the IntentID index: exactly those
// whose annotation is that ID, in every namespace, whatever the ID's text.
TEST_F(ManagedSecretTest, SecretsOfAnIntentComeFromTheIndex) {
  {
    ManagedSecretReconciler unset(Dependencies{});
    auto read = unset.SecretsByIntentID(Context::Background(), Id("a"));
    ASSERT_FALSE(read.ok()) << "a reconciler without the index must not read nothing";
    EXPECT_NE(read.status().message().find("index by IntentID is not set up"), std::string::npos)
        << read.status().message();
  }
  auto other = cluster().CreateNamespace("test-ms-");
  ASSERT_TRUE(other.ok()) << other.status().message();
  Start();
  const std::string a = Id("a"), b = Id("b");
  // Text that would widen a field selector is one ID like any other.
  const std::string tricky = a + ",metadata.name=b1";
  // Retained, so that the reconciles of these intent-less IDs leave them.
  const auto marks = [](const std::string& id, const std::string& uid) {
    return StringMap{{"IntentID", id}, {"cluster-uid", uid}, {kRetain, "true"}};
  };
  // Labelled as the reconciler writes them.
  const StringMap managed = {{kCrdType, "qalm-managed"}};
  Make("a1", marks(a, kUID), managed);
  Make("a2", marks(a, "uid-other"), managed);
  Make("a0", marks(a, kUID), managed, *other);
  Make("b1", marks(b, kUID));
  Make("t1", marks(tricky, kUID));
  Make("empty", marks("", kUID));
  Make("plain", {});

  const auto keys = [&](const std::string& id) {
    std::vector<std::string> out;
    auto got = reconciler_->SecretsByIntentID(Context::Background(), id);
    if (!got.ok()) return std::vector<std::string>{"error: " + got.status().message()};
    for (const auto& s : *got) {
      // Other tests of this cluster leave managed Secrets of their own.
      if (s.GetNamespace() == ns() || s.GetNamespace() == *other) {
        out.push_back(s.GetNamespace() + "/" + s.GetName());
      }
    }
    return out;
  };
  const auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  ASSERT_TRUE(Eventually([&] { return keys(a).size() == 3 && keys(b).size() == 1; }))
      << ::testing::PrintToString(keys(a));
  ASSERT_TRUE(Eventually([&] { return keys(tricky).size() == 1; }));
  struct Case {
    std::string id;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {a, sorted({ns() + "/a1", ns() + "/a2", *other + "/a0"})},
      {b, {ns() + "/b1"}},
      {tricky, {ns() + "/t1"}},
      {Id("nobody"), {}},
      // An empty ID names no intent, never every one.
      {"", {"error: listing existing secrets: empty intent ID"}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys(c.id), c.want) << "intent ID " << c.id;

  // The intent now names a1's namespace and a new name: its own stale
  // Secrets go, whatever their namespace; another cluster's stays.
  Put(a, SecretOf("a3"));
  ASSERT_TRUE(Eventually([&] { return Applied(a) && Gone("a1"); }));
  EXPECT_TRUE(Live("a3").ok());
  EXPECT_TRUE(Live("a2").ok());
  EXPECT_TRUE(Logged("skipping stale secret of another cluster"));
  EXPECT_TRUE(platform::kube::IsNotFound(
      env_.api()->Get(Context::Background(), kSecrets, *other, "a0").status()));
  EXPECT_TRUE(Live("b1").ok());
  EXPECT_TRUE(Live("t1").ok());
  EXPECT_EQ(keys(a), sorted({ns() + "/a2", ns() + "/a3"}));
}

// An intent without a name is refused where it enters: it is not an intent
// of every ID, and neither its arrival nor its withdrawal touches the
// Secrets of the others.
TEST_F(ManagedSecretTest, AnIntentWithoutANameIsRefusedAlone) {
  Start();
  const std::string a = Id("a"), b = Id("b");
  Put(a, SecretOf("a"));
  Put(b, SecretOf("b"));
  ASSERT_TRUE(Eventually([&] { return Applied(a) && Applied(b); }));
  // The intents after it show that the informer went on past it.
  Put("", SecretOf("unnamed"));
  Put(Id("c"), SecretOf("c"));
  ASSERT_TRUE(Eventually([&] { return Applied(Id("c")); }));
  env_.server().DeleteIntent("");
  Put(Id("d"), SecretOf("d"));
  ASSERT_TRUE(Eventually([&] { return Applied(Id("d")); }));
  EXPECT_TRUE(Live("a").ok());
  EXPECT_TRUE(Live("b").ok());
  EXPECT_TRUE(Gone("unnamed"));
  int refused = 0;
  for (const auto& r : env_.informer_logs().records()) {
    refused += r.error && r.msg == "refusing a watched object" &&
               r.err.find("intent of type \"ManagedSecret\" has no name") != std::string::npos;
  }
  EXPECT_EQ(refused, 2) << "its arrival and its withdrawal";
  // Asked directly, the reconciler refuses it too, and asks for no retry.
  auto result = reconciler_->Reconcile(Context::Background(), {"", ""});
  ASSERT_TRUE(result.ok()) << result.status().message();
  EXPECT_TRUE(Logged("refusing the request"));
  EXPECT_TRUE(Live("a").ok());
  EXPECT_TRUE(Live("b").ok());
}

// A Secret stamped with the ID of an intent of another type and this
// cluster's UID maps to that intent; it is not a ManagedSecret, so its
// Secret stays, while the intent is there and once it is gone, and the
// request is not retried.
TEST_F(ManagedSecretTest, IntentsOfOtherTypesAreLeftAlone) {
  Start();
  const std::string id = Id("w");
  env_.server().PutIntent(MakeIntent(id, "Widget",
                                     Json{{"apiVersion", "things.example/v1"},
                                          {"kind", "Widget"},
                                          {"metadata", {{"name", "w"}, {"namespace", ns()}}},
                                          {"spec", {{"size", 1}}}}
                                         .dump()));
  auto client = env_.manager().GetClient();
  const auto cached = [&] {
    adapter::Intent intent;
    return client->Get(Context::Background(), {"", id}, &intent);
  };
  // The reconciles of the intent's ID that have ended.
  const auto reconciles = [&] {
    int n = 0;
    for (const auto& r : trace_.records()) {
      if (r.msg != "reconcile done") continue;
      for (const auto& [k, v] : r.fields) n += k == "intentID" && v == id;
    }
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return cached().ok(); }));
  Make("w", {{"IntentID", id}, {"cluster-uid", kUID}});
  ASSERT_TRUE(Eventually([&] { return reconciles() >= 1; }));
  EXPECT_TRUE(Live("w").ok()) << "deleted while the intent is there";
  EXPECT_TRUE(Logged("not a ManagedSecret intent, leaving its secrets alone"));

  env_.server().DeleteIntent(id);
  ASSERT_TRUE(Eventually([&] { return platform::kube::IsNotFound(cached()); }));
  const int before = reconciles();
  Edit("w", [](Unstructured& s) {
    StringMap a = s.GetAnnotations();
    a["touched"] = "1";
    (void)s.SetAnnotations(a);
  });
  ASSERT_TRUE(Eventually([&] { return reconciles() > before; }));
  EXPECT_TRUE(Live("w").ok()) << "deleted once the intent is gone";
  EXPECT_TRUE(
      Logged("intent not found, keeping its secret: not written for a ManagedSecret intent"));
  EXPECT_EQ(PatchesOf(id), 0u);
  for (const auto& r : AllRecords()) {
    if (r.msg != "Reconciler error") continue;
    for (const auto& [k, v] : r.fields) EXPECT_FALSE(k == "name" && v == id) << r.err;
  }
}

TEST_F(ManagedSecretTest, DetachLockWritesNothingButStillStripsForeignSecrets) {
  lock_->Set();
  Start();
  Make("foreign", {{"IntentID", Id("foreign")}, {"cluster-uid", "uid-other"}});
  Make("stale", {{"IntentID", Id("gone")}, {"cluster-uid", kUID}});
  Put(Id("locked"), SecretOf("locked"));
  Put(Id("foreign"), SecretOf("foreign"));
  ASSERT_TRUE(Eventually([&] { return !Live("foreign")->GetAnnotations().count("IntentID"); }));
  ASSERT_TRUE(
      Eventually([&] { return Logged("cluster is being detached, blocking the controller"); }));
  EXPECT_TRUE(Gone("locked"));
  EXPECT_TRUE(Live("stale").ok());
  EXPECT_EQ(PatchesOf(Id("locked")), 0u);
  EXPECT_TRUE(lock_->Entries().empty());
}

TEST_F(ManagedSecretTest, SecretValuesNeverLogged) {
  Start();
  const std::string seed = "s33d-Value-9431";
  // Every path that handles the value: sync, overlay, a failing overlay, a
  // body that does not parse, and withdrawal.
  Put(Id("a"),
      {{"metadata", {{"name", "a"}}},
       {"data", {{"k", Base64Encode(seed)}}},
       {"stringData", {{"s", seed}}}},
      {{kOverlay, Base64Encode("data:\n  k: '{{ .data.k | b64dec }}'\n")}});
  Put(Id("b"), SecretOf("b", {{"k", Base64Encode(seed)}}),
      {{kOverlay, Base64Encode("{{ .data.k | b64dec }}: [")}});
  env_.server().PutIntent(MakeIntent(Id("c"), "ManagedSecret", "{\"spec\": " + seed));
  // A number beyond a double's range: the parser's own error quotes it.
  const std::string big = "19431e999999";
  env_.server().PutIntent(MakeIntent(Id("d"), "ManagedSecret", "{\"spec\": " + big + "}"));
  ASSERT_TRUE(Eventually([&] { return Applied(Id("a")); }));
  env_.server().DeleteIntent(Id("a"));
  ASSERT_TRUE(Eventually([&] { return Gone("a"); }));
  // The failures were reported, by position only.
  ASSERT_TRUE(Eventually([&] {
    bool body = false, overlay = false, number = false;
    for (const auto& r : AllRecords()) {
      body |= r.err.find("unmarshalling intent " + Id("c") + ": invalid JSON at byte") == 0;
      overlay |= r.err.find("error unmarshaling overlay result, invalid JSON") != std::string::npos;
      number |= r.err == "unmarshalling intent " + Id("d") + ": invalid JSON: number out of range";
    }
    return body && overlay && number;
  }));
  for (const auto& r : AllRecords()) {
    std::string all = r.msg + " " + r.err;
    for (const auto& [k, v] : r.fields) all += " " + k + "=" + v;
    for (const std::string& needle : {seed, Base64Encode(seed), big}) {
      EXPECT_EQ(all.find(needle), std::string::npos) << all;
    }
  }
}

}  // namespace
}  // namespace agent::pkg::intent_agent::controllers
