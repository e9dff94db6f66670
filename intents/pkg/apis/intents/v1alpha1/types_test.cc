/*
 * Checks the JSON form of the intent kinds and their registration in a scheme. The first tests
 * write and read chosen values; two tables of bad input check that a wrongly typed field is
 * refused with its path; a golden table pins the written JSON and reads it back. The last three
 * tests fill a fresh Scheme through AddToScheme and look at which C++ type and which kind it gives
 * back. Each test builds its own objects, so their order does not matter. A changed key or omit
 * rule in a field table shows up here as a changed golden string.
 */
#include "intents/pkg/apis/intents/v1alpha1/types.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "intents/pkg/apis/intents/v1alpha1/register.h"
#include "platform/manager/convert.h"
#include "platform/manager/testing/decode.h"

namespace intents::pkg::apis::intents::v1alpha1 {
namespace {

using platform::manager::testing::DecodeCase;
using platform::manager::testing::DecodeError;
using platform::manager::testing::ExpectDecodeErrors;

TEST(IntentKindsTest, SyncConfigurationWritesEmptyListsAndOmitsAbsentIntervals) {
  SyncConfiguration sc;
  sc.metadata.name = "sync";
  Json j = sc.ToJSON();
  // The two lists are unset, yet both keys must be there as []; the two intervals are unset as
  // well and must not be.
  EXPECT_EQ(j["spec"], (Json{{"watchResources", Json::array()}, {"listResources", Json::array()}}));
  EXPECT_FALSE(j.contains("status"));
  // Once set, the interval appears under its key, which shows that the omission above depends on
  // the value.
  sc.spec.poll_interval = "15s";
  EXPECT_EQ(sc.ToJSON()["spec"]["pollInterval"], "15s");
}

// Guards the spellings that do not follow the usual camel case, and the patch fields that are
// written even when empty.
TEST(IntentKindsTest, KeysWithUnderscoresAndAlwaysWrittenFields) {
  ManagedSecret ms;
  ms.status.observed_generation = 3;
  ms.status.state = "Applied";
  EXPECT_EQ(ms.ToJSON()["status"], (Json{{"observed_generation", 3}, {"state", "Applied"}}));

  RemoteResourceAction rra;
  rra.spec.type = "Patch";
  // An engaged optional holding a default patch: it must be written with both keys, not dropped as
  // if no patch had been given.
  rra.spec.patch = RemoteResourcePatch{};
  Json patch = rra.ToJSON()["spec"]["patch"];
  EXPECT_TRUE(patch.contains("type"));
  EXPECT_TRUE(patch.contains("data"));

  OpaqueIntent s;
  // The nested underscore key belongs to no table; an opaque status passes through with its own
  // spelling.
  s.status = Json{{"consumer_statuses", Json{{"a", Json{{"name", "a"}}}}}};
  Json back = s.ToJSON();
  EXPECT_EQ(back["status"]["consumer_statuses"]["a"]["name"], "a");
}

// Reads a complete object, checks single members to prove that each key reached the right one,
// then compares spec, status and kind with the input.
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
  // `decode` hides the C++ type of the kind, so objects of different types fit in one array.
  struct Case {
    const char* name;
    const char* json;
    std::function<platform::Status(const Json&)> decode;
  };
  auto decoder = [](auto kind) {
    // Each returned function owns a copy of the kind object. The lambda is mutable because
    // FromJSON changes that copy.
    return [kind](const Json& j) mutable { return kind.FromJSON(j); };
  };
  // The first four entries are also read by index further down, so a new case belongs at the end.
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

  // The loop above saw only the status of each decode, as the decoded object stays inside the
  // function. The same JSON is read again here into named objects to look at the values.
  SyncConfiguration sc;
  ASSERT_TRUE(sc.FromJSON(Json::parse(cases[0].json)).ok());
  EXPECT_TRUE(sc.spec.watch_resources.empty());
  DetachConfig dc;
  ASSERT_TRUE(dc.FromJSON(Json::parse(cases[1].json)).ok());
  // A null inside a list element clears just that field: the extension itself is still counted,
  // with an empty config.
  ASSERT_EQ(dc.spec.extensions.size(), 1u);
  EXPECT_TRUE(dc.spec.extensions[0].config.empty());
  ManagedSecret ms;
  ASSERT_TRUE(ms.FromJSON(Json::parse(cases[2].json)).ok());
  // A null number reads as the member's default, 0.
  EXPECT_EQ(ms.status.observed_generation, 0);
  EXPECT_TRUE(ms.spec.secret.is_null());
  RemoteResourceAction rra;
  ASSERT_TRUE(rra.FromJSON(Json::parse(cases[3].json)).ok());
  // For the optional patch, null means no value at all, not a patch with empty fields.
  EXPECT_FALSE(rra.spec.patch.has_value());
  // The non-null field beside the nulls must still be read.
  EXPECT_EQ(rra.spec.type, "Get");
}

// A wrongly typed field fails the decode with its path, instead of reading
// as empty.
TEST(IntentKindsTest, AWronglyTypedFieldIsAnErrorNamingIt) {
  // `error` is the part of the message that names the path, the expected type and the type found.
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
    // Searches for the text instead of comparing the whole message, so a prefix or suffix around
    // it does not fail the test.
    EXPECT_NE(s.message().find(c.error), std::string::npos) << s.message();
  }
  DetachConfig dc;
  // The path goes through a list and a map: the number 1 under key "k" of the first extension is
  // reported as spec.extensions[0].config.k.
  auto s = dc.FromJSON(Json::parse(R"({"spec":{"extensions":[{"name":"a","config":{"k":1}}]}})"));
  EXPECT_NE(s.message().find("spec.extensions[0].config.k: expected string, got number"),
            std::string::npos)
      << s.message();
  ManagedSecret ms;
  // A number in quotes is not converted: "3" is refused where an integer is expected.
  s = ms.FromJSON(Json::parse(R"({"status":{"observed_generation":"3"}})"));
  EXPECT_NE(s.message().find("status.observed_generation: expected integer, got string"),
            std::string::npos)
      << s.message();
}

// The input holds an empty string and an empty list inside the spec. The omit rule looks at the
// spec as a whole, so these inner values must come back unchanged.
TEST(IntentKindsTest, OpaqueKindsKeepTheirSpecAndStatus) {
  Json in = Json::parse(R"({"metadata":{"name":"p"},
    "spec":{"policy_id":"","policy_version":"1","bindings":[]},"status":{"observedGeneration":2}})");
  OpaqueIntent cp;
  ASSERT_TRUE(cp.FromJSON(in).ok());
  Json out = cp.ToJSON();
  EXPECT_EQ(out["spec"], in["spec"]);
  EXPECT_EQ(out["status"], in["status"]);
  // An unset spec is a null Json, and is left out of the output instead of being written as null.
  OpaqueIntent empty;
  EXPECT_FALSE(empty.ToJSON().contains("spec"));
}

// One case of the golden table: a value of a kind, the exact JSON it is
// written as, and what reading that JSON gives: the same value (or, where
// the value holds a part that is not written, a value written the same).
struct GoldenCase {
  const char* name;
  // Computed when the case is made, so the test may go on changing the object it came from.
  Json written;
  const char* golden;
  // Returns an empty string when the value read back matches, or else the reason it does not,
  // which the test then prints.
  std::function<std::string(const Json&)> read_back;
};

// Builds a case from any kind. `value` is copied into the closure, so one variable can serve
// several cases in turn. Set `lossy` when the value holds a part that is not written; the read
// value is then only required to write the same JSON.
template <typename K>
GoldenCase Golden(const char* name, const K& value, const char* golden, bool lossy = false) {
  return {name, value.ToJSON(), golden, [value, lossy](const Json& j) -> std::string {
            K got;
            if (auto s = got.FromJSON(j); !s.ok()) return s.message();
            // Checked for lossy cases too: whatever was lost on the first write, reading and
            // writing once more must change nothing.
            if (got.ToJSON() != j) return "written again as " + got.ToJSON().dump();
            if (lossy) return "";
            // Compares member by member, including the kind and API version, which are not part of
            // spec, status or metadata.
            bool same = got.metadata == value.metadata && got.spec == value.spec &&
                        got.status == value.status && got.kind == value.kind &&
                        got.api_version == value.api_version;
            return same ? "" : "read as another value";
          }};
}

// Every kind's JSON, pinned byte for byte for full, empty and partly set
// values (raw JSON of any type, empty records and lists inside lists), and
// read back to the same value.
TEST(IntentKindsTest, GoldenJSONOfEveryKind) {
  std::vector<GoldenCase> cases;

  SyncConfiguration sync;
  cases.push_back(Golden("SyncConfiguration empty", sync,
                         R"({"metadata":{},"spec":{"listResources":[],"watchResources":[]}})"));
  sync.api_version = "intents.qalm.example/v1alpha1";
  sync.kind = "SyncConfiguration";
  sync.metadata.name = "s";
  // Positional, in member order: watched resources, listed resources, poll interval, resync
  // interval. Reordering the struct's members would change the meaning of this line without a
  // compile error where the types agree.
  sync.spec = {{"pods"}, {"nodes", "ns"}, "15s", "1m"};
  cases.push_back(Golden("SyncConfiguration full", sync,
                         R"({"apiVersion":"intents.qalm.example/v1alpha1",
    "kind":"SyncConfiguration","metadata":{"name":"s"},"spec":{"listResources":["nodes","ns"],
    "pollInterval":"15s","resyncInterval":"1m","watchResources":["pods"]}})"));
  SyncConfiguration resync;
  // Only one of the two intervals is set, so the golden string shows that each is omitted on its
  // own.
  resync.spec.resync_interval = "1m";
  cases.push_back(Golden("SyncConfiguration partly set", resync,
                         R"({"metadata":{},"spec":{"listResources":[],"resyncInterval":"1m",
    "watchResources":[]}})"));

  DetachConfig detach;
  cases.push_back(Golden("DetachConfig empty", detach, R"({"metadata":{}})"));
  detach.metadata.name = "d";
  detach.metadata.namespace_ = "ns";
  detach.spec.cluster_uid = "u1";
  // The second extension is a default one. It has no fields to write but keeps its place in the
  // list as {}, because leaving it out would shift the elements after it.
  detach.spec.extensions = {{"agent", {{"k", "v"}}}, {}};
  detach.status.extension_statuses = {{"agent", kDetachFailed, "m"}, {}};
  cases.push_back(Golden("DetachConfig full", detach,
                         R"({"metadata":{"name":"d","namespace":"ns"},
    "spec":{"clusterUID":"u1","extensions":[{"config":{"k":"v"},"name":"agent"},{}]},
    "status":{"extensionStatus":[{"message":"m","name":"agent","status":"Failed"},{}]}})"));
  DetachConfig detach_status;
  // The empty status and message are omitted, which leaves only the name in the element.
  detach_status.status.extension_statuses = {{"x", "", ""}};
  cases.push_back(Golden("DetachConfig status only", detach_status,
                         R"({"metadata":{},"status":{"extensionStatus":[{"name":"x"}]}})"));
  DetachConfig detach_ext;
  // Here the name is omitted but the empty text under "k" is not: the omit rule applies to the
  // record's fields, not to the entries of a map.
  detach_ext.spec.extensions = {{"", {{"k", ""}}}};
  cases.push_back(Golden("DetachConfig config only", detach_ext,
                         R"({"metadata":{},"spec":{"extensions":[{"config":{"k":""}}]}})"));

  ManagedSecret secret;
  cases.push_back(Golden("ManagedSecret empty", secret, R"({"metadata":{}})"));
  secret.metadata.name = "m";
  secret.metadata.generation = 2;
  secret.metadata.labels = {{"l", "v"}};
  secret.spec.secret = Json{{"kind", "Secret"}, {"data", {{"a", "Yg=="}}}};
  // Positional: the state, then the observed generation.
  secret.status = {"Applied", 7};
  cases.push_back(Golden("ManagedSecret full", secret,
                         R"({"metadata":{"generation":2,"labels":{"l":"v"},"name":"m"},
    "spec":{"secret":{"data":{"a":"Yg=="},"kind":"Secret"}},
    "status":{"observed_generation":7,"state":"Applied"}})"));
  ManagedSecret empty_secret;
  // An empty object is not null, so the secret is written as {}, and the spec around it is kept as
  // well.
  empty_secret.spec.secret = Json::object();
  // Only zero counts as empty for the generation; a negative one is written.
  empty_secret.status.observed_generation = -1;
  cases.push_back(Golden("ManagedSecret empty secret, negative generation", empty_secret,
                         R"({"metadata":{},"spec":{"secret":{}},
    "status":{"observed_generation":-1}})"));

  RemoteResourceAction action;
  cases.push_back(Golden("RemoteResourceAction empty", action, R"({"metadata":{}})"));
  action.metadata.name = "r";
  action.spec.type = "Patch";
  action.spec.resource = Json{{"kind", "ConfigMap"}};
  action.spec.patch = RemoteResourcePatch{"application/merge-patch+json", Json{{"a", 1}}};
  // The first condition fills every field. The second is a default one and comes out with just its
  // status and type, the two fields without an omit rule.
  action.status.conditions = {{"Ready", "True", "Info", "r", "m", "2026-01-01T00:00:00Z"}, {}};
  action.status.computed_state = kRemoteResourceActionProcessed;
  // Positional: the error first, then the resource.
  action.status.result = {Json{{"code", 404}}, Json{{"x", 1}}};
  cases.push_back(Golden("RemoteResourceAction full", action,
                         R"({"metadata":{"name":"r"},
    "spec":{"patch":{"data":{"a":1},"type":"application/merge-patch+json"},
      "resource":{"kind":"ConfigMap"},"type":"Patch"},
    "status":{"computedState":"Processed",
      "conditions":[{"lastUpdateTime":"2026-01-01T00:00:00Z","message":"m","reason":"r",
        "severity":"Info","status":"True","type":"Ready"},{"status":"","type":""}],
      "result":{"error":{"code":404},"resource":{"x":1}}}})"));
  RemoteResourceAction raw;
  // A raw field need not hold an object; here it is a JSON string and is written as one.
  raw.spec.resource = "x";
  // Written as {"data":null,"type":""}. Reading the null back gives a null `data` again, so this
  // case needs no lossy flag.
  raw.spec.patch = RemoteResourcePatch{};
  // The empty object has to survive three levels: `resource` is kept because it is not null, which
  // makes `result` non-empty, and that in turn keeps `status`.
  raw.status.result.resource = Json::object();
  cases.push_back(Golden("RemoteResourceAction raw values and an empty patch", raw,
                         R"({"metadata":{},"spec":{"patch":{"data":null,"type":""},
    "resource":"x"},"status":{"result":{"resource":{}}}})"));
  RemoteResourceAction error_only;
  // As with the empty object, an empty list is not null and is kept.
  error_only.status.result.error = Json::array();
  cases.push_back(Golden("RemoteResourceAction an empty list as error", error_only,
                         R"({"metadata":{},"status":{"result":{"error":[]}}})"));

  OpaqueIntent opaque;
  cases.push_back(Golden("OpaqueIntent empty", opaque, R"({"metadata":{}})"));
  opaque.api_version = "intents.qalm.example/v1alpha1";
  opaque.kind = "Setting";
  opaque.metadata.name = "o";
  // The null under "b" is data inside an opaque spec and stays, unlike a null spec, which is
  // omitted.
  opaque.spec = Json{{"a", {1, 2}}, {"b", nullptr}};
  opaque.status = Json{{"observedGeneration", 2}};
  cases.push_back(Golden("OpaqueIntent full", opaque,
                         R"({"apiVersion":"intents.qalm.example/v1alpha1","kind":"Setting",
    "metadata":{"name":"o"},"spec":{"a":[1,2],"b":null},"status":{"observedGeneration":2}})"));
  OpaqueIntent opaque_raw;
  // An empty list as the whole spec is written, while an empty object as the whole status is
  // dropped. The status then reads back as null instead of {}, so the case is lossy.
  opaque_raw.spec = Json::array();
  opaque_raw.status = Json::object();
  cases.push_back(Golden("OpaqueIntent a list spec and an empty status", opaque_raw,
                         R"({"metadata":{},"spec":[]})", /*lossy=*/true));
  OpaqueIntent opaque_text;
  // The reverse of the case before: the spec is an empty object and disappears, while an empty
  // text as status is written.
  opaque_text.spec = Json::object();
  opaque_text.status = "";
  cases.push_back(Golden("OpaqueIntent an empty spec and a text status", opaque_text,
                         R"({"metadata":{},"status":""})", /*lossy=*/true));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json golden = Json::parse(c.golden);
    // Both sides are compared as dumped text. The golden string is parsed first, so the line
    // breaks and indents in its literal do not count.
    EXPECT_EQ(c.written.dump(), golden.dump());
    // Reads the golden JSON itself, not the written one, so reading is tested even if the
    // comparison above has failed.
    EXPECT_EQ(c.read_back(golden), "");
  }
  // Generations are written as signed numbers.
  EXPECT_FALSE(secret.ToJSON()["status"]["observed_generation"].is_number_unsigned());
  // The 7 checked above is the telling value, because signed and unsigned dump alike and the
  // golden comparison cannot tell them apart. This -1 covers the negative side.
  EXPECT_FALSE(empty_secret.ToJSON()["status"]["observed_generation"].is_number_unsigned());
}

// Wrongly typed fields of every kind and record, each failing with its path;
// raw JSON fields take a value of any type.
TEST(IntentKindsTest, WronglyTypedFieldsOfEveryRecord) {
  // Each row names the kind to decode as a template argument. Rows without an error text hold
  // input that is accepted: raw fields of other types, and the generation 2.0, which is a whole
  // number, whereas 1.5 is refused.
  const DecodeCase cases[] = {
      {R"({"status":"x"})", "status: expected object, got string", &DecodeError<SyncConfiguration>},
      {R"({"spec":{"listResources":[1]}})", "spec.listResources[0]: expected string, got number",
       &DecodeError<SyncConfiguration>},
      {R"({"spec":{"resyncInterval":true}})", "spec.resyncInterval: expected string, got bool",
       &DecodeError<SyncConfiguration>},
      {R"({"metadata":"x"})", "metadata: expected object, got string", &DecodeError<DetachConfig>},
      {R"({"spec":{"clusterUID":[]}})", "spec.clusterUID: expected string, got list",
       &DecodeError<DetachConfig>},
      {R"({"spec":{"extensions":{}}})", "spec.extensions: expected list, got object",
       &DecodeError<DetachConfig>},
      {R"({"spec":{"extensions":[{"name":1}]}})",
       "spec.extensions[0].name: expected string, got number", &DecodeError<DetachConfig>},
      {R"({"status":{"extensionStatus":[{},{"message":1}]}})",
       "status.extensionStatus[1].message: expected string, got number",
       &DecodeError<DetachConfig>},
      {R"({"status":{"extensionStatus":[{"status":{}}]}})",
       "status.extensionStatus[0].status: expected string, got object", &DecodeError<DetachConfig>},
      {R"({"spec":"x"})", "spec: expected object, got string", &DecodeError<ManagedSecret>},
      {R"({"spec":{"secret":"x"}})", "", &DecodeError<ManagedSecret>},
      {R"({"status":{"state":true}})", "status.state: expected string, got bool",
       &DecodeError<ManagedSecret>},
      {R"({"status":{"observed_generation":1.5}})",
       "status.observed_generation: expected integer, got number", &DecodeError<ManagedSecret>},
      {R"({"status":{"observed_generation":2.0}})", "", &DecodeError<ManagedSecret>},
      {R"({"spec":{"type":1}})", "spec.type: expected string, got number",
       &DecodeError<RemoteResourceAction>},
      {R"({"spec":{"patch":"x"}})", "spec.patch: expected object, got string",
       &DecodeError<RemoteResourceAction>},
      {R"({"spec":{"patch":{"type":1}}})", "spec.patch.type: expected string, got number",
       &DecodeError<RemoteResourceAction>},
      {R"({"spec":{"resource":[1],"patch":{"data":"x"}}})", "", &DecodeError<RemoteResourceAction>},
      {R"({"status":{"conditions":{}}})", "status.conditions: expected list, got object",
       &DecodeError<RemoteResourceAction>},
      {R"({"status":{"conditions":[{"lastUpdateTime":5}]}})",
       "status.conditions[0].lastUpdateTime: expected string, got number",
       &DecodeError<RemoteResourceAction>},
      {R"({"status":{"conditions":[{"severity":[]}]}})",
       "status.conditions[0].severity: expected string, got list",
       &DecodeError<RemoteResourceAction>},
      {R"({"status":{"computedState":{}}})", "status.computedState: expected string, got object",
       &DecodeError<RemoteResourceAction>},
      {R"({"status":{"result":[]}})", "status.result: expected object, got list",
       &DecodeError<RemoteResourceAction>},
      {R"({"status":{"result":{"error":"e","resource":2}}})", "",
       &DecodeError<RemoteResourceAction>},
      {R"({"metadata":[]})", "metadata: expected object, got list", &DecodeError<OpaqueIntent>},
      {R"({"spec":"x","status":[1]})", "", &DecodeError<OpaqueIntent>},
  };
  ExpectDecodeErrors(cases);
}

// The 64 are the 32 names of KindNames, each with its list kind.
TEST(IntentKindsTest, SchemeKnowsAll64Kinds) {
  platform::manager::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme).ok());
  EXPECT_EQ(SchemeGroupVersion().group, "intents.qalm.example");
  ASSERT_EQ(KindNames().size(), 32u);
  // Counts only matches with the name table, so the meta kinds that AddToScheme puts in the same
  // group version do not disturb the total.
  int kinds = 0;
  for (const auto& gvk : scheme.KnownKinds(SchemeGroupVersion())) {
    for (const auto& name : KindNames()) {
      if (gvk.kind == name || gvk.kind == name + "List") ++kinds;
    }
  }
  EXPECT_EQ(kinds, 64);
  EXPECT_TRUE(scheme.Recognizes(Kind("DetachConfigList")));
  // New returns an object through a base pointer; the cast proves that a typed kind gets its own
  // class and not the shared one.
  auto obj = scheme.New(Kind("DetachConfig"));
  EXPECT_NE(dynamic_cast<DetachConfig*>(obj.get()), nullptr);
}

// The opaque kinds share one type: each object is the kind it was made as
// or read as, and the scheme takes that kind from the object.
TEST(IntentKindsTest, OneTypeServesEveryOpaqueKindUnderItsOwnKind) {
  platform::manager::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme).ok());
  // A sample of three opaque kinds, from the start, the middle and the end of the table.
  for (const char* kind : {"ClusterPolicy", "Setting", "SampleTrackerCleanup"}) {
    SCOPED_TRACE(kind);
    auto obj = scheme.New(Kind(kind));
    ASSERT_NE(dynamic_cast<OpaqueIntent*>(obj.get()), nullptr);
    // The C++ type is the same for all three, so the right answer can only come from the kind that
    // New put on the object.
    auto got = scheme.ObjectKind(*obj);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*got, Kind(kind));
    // The shared list type works the same way: the list carries its own kind, and the scheme knows
    // it as a list kind.
    auto list = scheme.New(Kind(std::string(kind) + "List"));
    ASSERT_NE(dynamic_cast<OpaqueIntentList*>(list.get()), nullptr);
    EXPECT_EQ(*scheme.ObjectKind(*list), Kind(std::string(kind) + "List"));
    EXPECT_TRUE(scheme.IsListKind(Kind(std::string(kind) + "List")));
  }

  // Read without a kind, an object stays the kind it was made as; read
  // with one, it becomes that kind.
  auto made = scheme.New(Kind("Setting"));
  auto& setting = dynamic_cast<OpaqueIntent&>(*made);
  // The JSON has neither apiVersion nor kind, so OpaqueIntent::FromJSON puts back the pair that
  // New had set.
  ASSERT_TRUE(setting.FromJSON(Json::parse(R"({"metadata":{"name":"s"},"spec":{"a":1}})")).ok());
  EXPECT_EQ(*scheme.ObjectKind(setting), Kind("Setting"));
  EXPECT_EQ(setting.ToJSON()["kind"], "Setting");
  EXPECT_EQ(setting.spec, (Json{{"a", 1}}));
  // A second read into the same object, this time with a kind stated: it replaces Setting.
  ASSERT_TRUE(setting
                  .FromJSON(Json::parse(R"({"apiVersion":"intents.qalm.example/v1alpha1",
                    "kind":"Schedule","metadata":{"name":"s"}})"))
                  .ok());
  EXPECT_EQ(*scheme.ObjectKind(setting), Kind("Schedule"));
  // The spec of the earlier read is gone, since this JSON has none: a read replaces the object's
  // content and does not merge into it.
  EXPECT_TRUE(setting.spec.is_null());
}

// Since the scheme believes the object about its kind, it must also check that the stated kind is
// registered for the object's C++ type. These are the ways that check can fail.
TEST(IntentKindsTest, AnOpaqueIntentOfNoOrAForeignKindHasNoKindInTheScheme) {
  platform::manager::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme).ok());
  struct Case {
    const char* name;
    platform::kube::GroupVersionKind kind;
    const char* error;
  };
  // DetachConfig is registered, but for its own class; SettingList is registered for the list type
  // and not the item type; and the last row has a known kind name under a foreign group.
  const Case cases[] = {
      {"no kind", {}, "states no kind"},
      {"a typed kind", Kind("DetachConfig"), "is not registered for the type"},
      {"a list kind on an item", Kind("SettingList"), "is not registered for the type"},
      {"another group", {"apps", "v1", "Setting"}, "is not registered for the type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpaqueIntent o;
    // The first case leaves the object as constructed, without a kind, so SetObjectKind is not
    // called for it.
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
