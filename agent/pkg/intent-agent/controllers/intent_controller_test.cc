/*
 * Checks how IntentReconciler::Mutate rewrites a live object from an intent's body, which events
 * ClusterUIDPredicate lets through, and how two readers refuse JSON nested too deep. The mutation
 * tests build both the live object and the body with Obj, then call Mutate directly and inspect
 * the live object it changed in place. Time comes from a FakeClock shared between test and
 * reconciler, so the credentials window is stepped through without waiting.
 */
#include "agent/pkg/intent-agent/controllers/intent_controller.h"

#include <gtest/gtest.h>

#include "agent/pkg/intent-agent/controllers/managedsecret_overlay.h"
#include "agent/pkg/intent-agent/controllers/remote_resource_controller.h"
#include "platform/context/testing/fake_clock.h"
#include "platform/kube/base64.h"
#include "platform/kube/gojson.h"

namespace agent::pkg::intent_agent::controllers {
namespace {

using platform::kube::Json;
using platform::kube::StringMap;
using platform::kube::Unstructured;

// The identity is written over whatever `j` holds, so a case gives only the parts it is about, and
// the live object and the body name the same ns/w.
Unstructured Obj(Json j) {
  j["apiVersion"] = "intents.qalm.example/v1alpha1";
  j["kind"] = "Widget";
  j["metadata"]["name"] = "w";
  j["metadata"]["namespace"] = "ns";
  return Unstructured(std::move(j));
}

// The caller keeps its own pointer to the clock and can advance it after the reconciler is built.
std::shared_ptr<IntentReconciler> NewReconciler(
    std::shared_ptr<platform::testing::FakeClock> clock) {
  return std::make_shared<IntentReconciler>(Dependencies{.cluster_uid = "uid-1"}, nullptr,
                                            IntentReconcilerOptions{.clock = std::move(clock)});
}

TEST(IntentMutationTest, Table) {
  struct Case {
    std::string name;
    Json live;
    Json body;
    Json want;  // metadata.annotations, metadata.labels (when present), spec
  };
  // These must equal the ID passed to Mutate below and the cluster_uid set in NewReconciler.
  const Json markers = {{"IntentID", "i1"}, {"cluster-uid", "uid-1"}};
  std::vector<Case> cases = {
      {"kept annotations survive, others are dropped",
       {{"metadata",
         {{"annotations",
           {{"a", "1"},
            {kLastAppliedAnnotation, "{last}"},
            {kCredentialsAppliedAnnotation, "live"}}}}}},
       {{"metadata", {{"annotations", {{"b", "2"}}}}}, {"spec", {{"x", 1}}}},
       {{"annotations",
         {{"b", "2"},
          {kLastAppliedAnnotation, "{last}"},
          {kCredentialsAppliedAnnotation, "live"},
          {"IntentID", "i1"},
          {"cluster-uid", "uid-1"}}},
        {"spec", {{"x", 1}}}}},
      {"markers in the body lose",
       Json::object(),
       {{"metadata", {{"annotations", {{"IntentID", "forged"}, {"cluster-uid", "other"}}}}}},
       {{"annotations", markers}}},
      {"labels and spec are replaced, status stays",
       {{"metadata", {{"labels", {{"old", "1"}}}}},
        {"spec", {{"x", 1}, {"y", 2}}},
        {"status", {{"ok", true}}}},
       {{"metadata", {{"labels", {{"new", "1"}}}}}, {"spec", {{"x", 3}}}},
       {{"annotations", markers},
        {"labels", {{"new", "1"}}},
        {"spec", {{"x", 3}}},
        {"status", {{"ok", true}}}}},
      {"a body without spec nulls the live spec and drops the labels",
       {{"metadata", {{"labels", {{"old", "1"}}}}}, {"spec", {{"x", 1}}}},
       Json::object(),
       {{"annotations", markers}, {"spec", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own reconciler, so none starts from a credentials time recorded by an
    // earlier one.
    auto r = NewReconciler(std::make_shared<platform::testing::FakeClock>());
    Unstructured live = Obj(c.live);
    r->Mutate(Obj(c.body), "i1", &live);
    EXPECT_EQ(live.content()["metadata"]["annotations"], c.want["annotations"]);
    EXPECT_EQ(live.content()["metadata"].contains("labels"), c.want.contains("labels"));
    if (c.want.contains("labels")) {
      EXPECT_EQ(live.content()["metadata"]["labels"], c.want["labels"]);
    }
    // Presence is checked apart from the value: the last case wants the key there holding null,
    // while in the marker case neither side has a spec and no key may appear.
    EXPECT_EQ(live.content().contains("spec"), c.want.contains("spec"));
    if (c.want.contains("spec")) {
      EXPECT_EQ(live.content()["spec"], c.want["spec"]);
    }
    if (c.want.contains("status")) {
      EXPECT_EQ(live.content()["status"], c.want["status"]);
    }
  }
}

// In seconds from the start: v1 is applied at 0, v2 is held back at 4 for both intents, v3 is
// applied at 5 and v4 is held back at 9. Holding v2 back must not move the recorded time, or v3
// would come only 1 s after it.
TEST(IntentMutationTest, CredentialsWindowIsOneForAllIntents) {
  auto clock = std::make_shared<platform::testing::FakeClock>();
  auto r = NewReconciler(clock);
  auto body = [](const std::string& v) {
    return Obj({{"metadata", {{"annotations", {{kCredentialsAppliedAnnotation, v}}}}}});
  };
  auto creds = [](const Unstructured& u) {
    StringMap a = u.GetAnnotations();
    auto it = a.find(kCredentialsAppliedAnnotation);
    return it == a.end() ? std::string("<none>") : it->second;
  };

  Unstructured first = Obj(Json::object());
  r->Mutate(body("v1"), "i1", &first);
  EXPECT_EQ(creds(first), "v1");  // first mutation: applied, time recorded

  clock->Advance(std::chrono::seconds(4));
  Unstructured fresh = Obj(Json::object());  // another intent, created now
  r->Mutate(body("v2"), "i2", &fresh);
  // With no live value to fall back on, the annotation is left out rather than taken from the
  // body.
  EXPECT_EQ(creds(fresh), "<none>");
  Unstructured again = first;
  r->Mutate(body("v2"), "i1", &again);
  EXPECT_EQ(creds(again), "v1");  // the live value stays

  // Exactly 5 s already counts as outside the window.
  clock->Advance(std::chrono::seconds(1));  // 5 s after the recorded time
  r->Mutate(body("v3"), "i1", &again);
  EXPECT_EQ(creds(again), "v3");
  clock->Advance(std::chrono::seconds(4));  // within 5 s of the new time
  r->Mutate(body("v4"), "i1", &again);
  EXPECT_EQ(creds(again), "v3");
}

// Only a label that is present and differs is refused, and an empty one differs.
// ManagedSecretReconciler::IsForeign is laxer: it reads the annotation and lets an empty value
// pass.
TEST(IntentSourcesTest, ClusterUIDPredicate) {
  auto pred = ClusterUIDPredicate("uid-1");
  struct Case {
    Json labels;
    bool pass;
  };
  for (const auto& c : std::vector<Case>{{nullptr, true},
                                         {{{"a", "b"}}, true},
                                         {{{"cluster-uid", "uid-1"}}, true},
                                         {{{"cluster-uid", "uid-2"}}, false},
                                         {{{"cluster-uid", ""}}, false}}) {
    Json j = Json::object();
    // A null case leaves the labels member out altogether.
    if (!c.labels.is_null()) j["metadata"]["labels"] = c.labels;
    auto obj = std::make_shared<Unstructured>(Obj(j));
    bool generic = pred.generic(platform::manager::GenericEvent{obj});
    bool create = pred.create(platform::manager::CreateEvent{obj});
    EXPECT_EQ(generic, c.pass) << c.labels.dump();
    EXPECT_EQ(create, c.pass) << c.labels.dump();
  }
}

// Bodies nested beyond the bound fail, naming the intent, never its bytes,
// before anything recurses over them.
TEST(OuterBodiesTest, NestedTooDeepFailsAtEachReader) {
  const int n = platform::kube::kMaxJSONDepth + 1;
  // The brackets balance, so depth is the only thing wrong with the text. They exceed the bound by
  // themselves; the objects wrapped around them below add two levels in the first case and one in
  // the second.
  const std::string deep = std::string(n, '[') + std::string(n, ']');
  struct Case {
    std::string name;
    std::function<platform::Status()> read;
    std::string error;
  };
  std::vector<Case> cases = {
      {"remote action body",
       [&] {
         // Empty dependencies suffice, as the body is refused while it is being unmarshalled.
         RemoteResourceReconciler r(Dependencies{}, nullptr);
         adapter::intentpb::Intent intent;
         intent.mutable_full_name()->set_name("a1");
         intent.mutable_spec()->mutable_body()->set_raw(R"({"spec":{"resource":)" + deep + "}}");
         return r.ProcessIntent(platform::Context::Background(), &intent);
       },
       "unmarshalling intent a1: JSON nested deeper than 1000 levels"},
      {"overlay output",
       [&] {
         Unstructured secret(Json{{"data", {{"k", "djE="}}}});
         // The overlay is passed in base64, the form its annotation carries. The wanted error
         // speaks of the overlay result, so decoding has succeeded by then.
         return ApplySecretOverlay(platform::kube::Base64Encode("{\"data\": " + deep + "}"),
                                   &secret);
       },
       "error unmarshaling overlay result, JSON nested deeper than 1000 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the whole message, not a part of it, is what shows that no bytes of the body leak
    // into it.
    EXPECT_EQ(c.read().message(), c.error);
  }
}

}  // namespace
}  // namespace agent::pkg::intent_agent::controllers
