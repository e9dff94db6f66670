#include "intents/pkg/apis/intents/v1alpha1/types.h"

#include <gtest/gtest.h>

#include <functional>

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

  OpaqueIntent s;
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

// Go clients write null for empty lists and maps: a typed intent reads
// null as absent wherever it appears.
TEST(IntentKindsTest, NullIsAbsentInEveryTypedKind) {
  struct Case {
    const char* name;
    const char* json;
    std::function<platform::Status(const Json&)> decode;
  };
  auto decoder = [](auto kind) {
    return [kind](const Json& j) mutable { return kind.FromJSON(j); };
  };
  const Case cases[] = {
      {"SyncConfiguration",
       R"({"metadata":{"name":"s"},"spec":{"watchResources":null,"listResources":null,
         "pollInterval":null,"resyncInterval":null},"status":null})",
       decoder(SyncConfiguration{})},
      {"DetachConfig",
       R"({"metadata":{"name":"d"},"spec":{"clusterUID":null,"extensions":[{"name":"agent",
         "config":null}]},"status":{"extensionStatus":null}})",
       decoder(DetachConfig{})},
      {"ManagedSecret",
       R"({"metadata":{"name":"m"},"spec":{"secret":null},"status":{"state":null,
         "observed_generation":null}})",
       decoder(ManagedSecret{})},
      {"RemoteResourceAction",
       R"({"metadata":{"name":"r"},"spec":{"type":"Get","resource":null,"patch":null},
         "status":{"conditions":null,"computedState":null,"result":null}})",
       decoder(RemoteResourceAction{})},
      {"null records", R"({"metadata":null,"spec":null,"status":null})",
       decoder(RemoteResourceAction{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = c.decode(Json::parse(c.json));
    EXPECT_TRUE(s.ok()) << s.message();
  }

  SyncConfiguration sc;
  ASSERT_TRUE(sc.FromJSON(Json::parse(cases[0].json)).ok());
  EXPECT_TRUE(sc.spec.watch_resources.empty());
  DetachConfig dc;
  ASSERT_TRUE(dc.FromJSON(Json::parse(cases[1].json)).ok());
  ASSERT_EQ(dc.spec.extensions.size(), 1u);
  EXPECT_TRUE(dc.spec.extensions[0].config.empty());
  ManagedSecret ms;
  ASSERT_TRUE(ms.FromJSON(Json::parse(cases[2].json)).ok());
  EXPECT_EQ(ms.status.observed_generation, 0);
  EXPECT_TRUE(ms.spec.secret.is_null());
  RemoteResourceAction rra;
  ASSERT_TRUE(rra.FromJSON(Json::parse(cases[3].json)).ok());
  EXPECT_FALSE(rra.spec.patch.has_value());
  EXPECT_EQ(rra.spec.type, "Get");
}

// A wrongly typed field fails the decode with its path, instead of reading
// as empty.
TEST(IntentKindsTest, AWronglyTypedFieldIsAnErrorNamingIt) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"spec":{"watchResources":"pods"}})", "spec.watchResources: expected list, got string"},
      {R"({"spec":{"pollInterval":15}})", "spec.pollInterval: expected string, got number"},
      {R"({"spec":[]})", "spec: expected object, got list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    SyncConfiguration sc;
    auto s = sc.FromJSON(Json::parse(c.json));
    EXPECT_NE(s.message().find(c.error), std::string::npos) << s.message();
  }
  DetachConfig dc;
  auto s = dc.FromJSON(Json::parse(R"({"spec":{"extensions":[{"name":"a","config":{"k":1}}]}})"));
  EXPECT_NE(s.message().find("spec.extensions[0].config.k: expected string, got number"),
            std::string::npos)
      << s.message();
  ManagedSecret ms;
  s = ms.FromJSON(Json::parse(R"({"status":{"observed_generation":"3"}})"));
  EXPECT_NE(s.message().find("status.observed_generation: expected integer, got string"),
            std::string::npos)
      << s.message();
}

TEST(IntentKindsTest, OpaqueKindsKeepTheirSpecAndStatus) {
  Json in = Json::parse(R"({"metadata":{"name":"p"},
    "spec":{"policy_id":"","policy_version":"1","bindings":[]},"status":{"observedGeneration":2}})");
  OpaqueIntent cp;
  ASSERT_TRUE(cp.FromJSON(in).ok());
  Json out = cp.ToJSON();
  EXPECT_EQ(out["spec"], in["spec"]);
  EXPECT_EQ(out["status"], in["status"]);
  OpaqueIntent empty;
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

// The opaque kinds share one type: each object is the kind it was made as
// or read as, and the scheme takes that kind from the object.
TEST(IntentKindsTest, OneTypeServesEveryOpaqueKindUnderItsOwnKind) {
  platform::manager::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme).ok());
  for (const char* kind : {"ClusterPolicy", "Setting", "SampleTrackerCleanup"}) {
    SCOPED_TRACE(kind);
    auto obj = scheme.New(Kind(kind));
    ASSERT_NE(dynamic_cast<OpaqueIntent*>(obj.get()), nullptr);
    auto got = scheme.ObjectKind(*obj);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*got, Kind(kind));
    auto list = scheme.New(Kind(std::string(kind) + "List"));
    ASSERT_NE(dynamic_cast<OpaqueIntentList*>(list.get()), nullptr);
    EXPECT_EQ(*scheme.ObjectKind(*list), Kind(std::string(kind) + "List"));
    EXPECT_TRUE(scheme.IsListKind(Kind(std::string(kind) + "List")));
  }

  // Read without a kind, an object stays the kind it was made as; read
  // with one, it becomes that kind.
  auto made = scheme.New(Kind("Setting"));
  auto& setting = dynamic_cast<OpaqueIntent&>(*made);
  ASSERT_TRUE(setting.FromJSON(Json::parse(R"({"metadata":{"name":"s"},"spec":{"a":1}})")).ok());
  EXPECT_EQ(*scheme.ObjectKind(setting), Kind("Setting"));
  EXPECT_EQ(setting.ToJSON()["kind"], "Setting");
  EXPECT_EQ(setting.spec, (Json{{"a", 1}}));
  ASSERT_TRUE(setting
                  .FromJSON(Json::parse(R"({"apiVersion":"intents.qalm.example/v1alpha1",
                    "kind":"Schedule","metadata":{"name":"s"}})"))
                  .ok());
  EXPECT_EQ(*scheme.ObjectKind(setting), Kind("Schedule"));
  EXPECT_TRUE(setting.spec.is_null());
}

TEST(IntentKindsTest, AnOpaqueIntentOfNoOrAForeignKindHasNoKindInTheScheme) {
  platform::manager::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme).ok());
  struct Case {
    const char* name;
    platform::kube::GroupVersionKind kind;
    const char* error;
  };
  const Case cases[] = {
      {"no kind", {}, "states no kind"},
      {"a typed kind", Kind("DetachConfig"), "is not registered for the type"},
      {"a list kind on an item", Kind("SettingList"), "is not registered for the type"},
      {"another group", {"apps", "v1", "Setting"}, "is not registered for the type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpaqueIntent o;
    if (!c.kind.Empty()) {
      ASSERT_TRUE(o.SetObjectKind(c.kind).ok());
    }
    auto got = scheme.ObjectKind(o);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.status().message().find(c.error), std::string::npos) << got.status().message();
  }
}

}  // namespace
}  // namespace intents::pkg::apis::intents::v1alpha1
