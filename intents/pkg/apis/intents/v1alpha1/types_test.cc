#include "intents/pkg/apis/intents/v1alpha1/types.h"

#include <gtest/gtest.h>

#include "intents/pkg/apis/intents/v1alpha1/register.h"
#include "platform/manager/convert.h"

namespace intents::pkg::apis::intents::v1alpha1 {
namespace {

TEST(IntentKindsTest, SyncConfigurationWritesEmptyListsAndOmitsAbsentIntervals) {
  SyncConfiguration sc;
  sc.metadata.name = "sync";
  Json j = sc.ToJSON();
  EXPECT_EQ(j["spec"], (Json{{"watchResources", Json::array()}, {"listResources", Json::array()}}));
  EXPECT_FALSE(j.contains("status"));
  sc.spec.poll_interval = "15s";
  EXPECT_EQ(sc.ToJSON()["spec"]["pollInterval"], "15s");
}

TEST(IntentKindsTest, KeysWithUnderscoresAndAlwaysWrittenFields) {
  ManagedSecret ms;
  ms.status.observed_generation = 3;
  ms.status.state = "Applied";
  EXPECT_EQ(ms.ToJSON()["status"], (Json{{"observed_generation", 3}, {"state", "Applied"}}));

  RemoteResourceAction rra;
  rra.spec.type = "Patch";
  rra.spec.patch = RemoteResourcePatch{};
  Json patch = rra.ToJSON()["spec"]["patch"];
  EXPECT_TRUE(patch.contains("type"));
  EXPECT_TRUE(patch.contains("data"));

  Setting s;
  s.status = Json{{"consumer_statuses", Json{{"a", Json{{"name", "a"}}}}}};
  Json back = s.ToJSON();
  EXPECT_EQ(back["status"]["consumer_statuses"]["a"]["name"], "a");
}

TEST(IntentKindsTest, DetachConfigRoundTrips) {
  Json in = Json::parse(R"({"apiVersion":"intents.qalm.example/v1alpha1","kind":"DetachConfig",
    "metadata":{"name":"d","namespace":"ns"},
    "spec":{"clusterUID":"u1","extensions":[{"name":"agent","config":{"k":"v"}}]},
    "status":{"extensionStatus":[{"name":"agent","status":"Pending","message":"m"}]}})");
  DetachConfig dc;
  ASSERT_TRUE(dc.FromJSON(in).ok());
  EXPECT_EQ(dc.spec.cluster_uid, "u1");
  ASSERT_EQ(dc.spec.extensions.size(), 1u);
  EXPECT_EQ(dc.spec.extensions[0].config.at("k"), "v");
  EXPECT_EQ(dc.status.extension_statuses[0].status, kDetachPending);
  Json out = dc.ToJSON();
  EXPECT_EQ(out["spec"], in["spec"]);
  EXPECT_EQ(out["status"], in["status"]);
  EXPECT_EQ(out["kind"], "DetachConfig");
}

TEST(IntentKindsTest, OpaqueKindsKeepTheirSpecAndStatus) {
  Json in = Json::parse(R"({"metadata":{"name":"p"},
    "spec":{"policy_id":"","policy_version":"1","bindings":[]},"status":{"observedGeneration":2}})");
  ClusterPolicy cp;
  ASSERT_TRUE(cp.FromJSON(in).ok());
  Json out = cp.ToJSON();
  EXPECT_EQ(out["spec"], in["spec"]);
  EXPECT_EQ(out["status"], in["status"]);
  SampleTrackerCleanup empty;
  EXPECT_FALSE(empty.ToJSON().contains("spec"));
}

TEST(IntentKindsTest, SchemeKnowsAll64Kinds) {
  platform::manager::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme).ok());
  EXPECT_EQ(SchemeGroupVersion().group, "intents.qalm.example");
  ASSERT_EQ(KindNames().size(), 32u);
  int kinds = 0;
  for (const auto& gvk : scheme.KnownKinds(SchemeGroupVersion())) {
    for (const auto& name : KindNames()) {
      if (gvk.kind == name || gvk.kind == name + "List") ++kinds;
    }
  }
  EXPECT_EQ(kinds, 64);
  EXPECT_TRUE(scheme.Recognizes(Kind("DetachConfigList")));
  auto obj = scheme.New(Kind("DetachConfig"));
  EXPECT_NE(dynamic_cast<DetachConfig*>(obj.get()), nullptr);
}

}  // namespace
}  // namespace intents::pkg::apis::intents::v1alpha1
