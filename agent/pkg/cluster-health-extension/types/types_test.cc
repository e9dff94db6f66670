/*
 * Pins the texts that leave the types library: provider names, warning formats and component
 * status JSON. The provider and JSON tests walk tables of cases and label each failure with its
 * input. The JSON tests go through the field tables both ways, first by writing and reading back
 * good values, then by reading wrongly typed ones and comparing the error text.
 */
#include "agent/pkg/cluster-health-extension/types/types.h"

#include <gtest/gtest.h>

#include "platform/jsonfield/fields.h"
#include "platform/strings/strings.h"

namespace agent::pkg::cluster_health_extension::types {
namespace {

using platform::strings::Sprintf;

// Each agent number is mapped first and the result then turned to text. The cases cover both edges
// of the accepted range, 1 and 6, and the values just outside it, 0 and 7, as well as a negative
// one.
TEST(CloudProviderTest, TextsAndAgentValues) {
  struct Case {
    int32_t agent;
    CloudProvider want;
    std::string text;
  } cases[] = {
      {0, kUnknown, "UNKNOWN"},  {1, kNone, "NONE"},           {4, kAzure, "AZURE"},
      {5, kOstrel, "OSTREL"},    {6, kOpenshift, "OPENSHIFT"}, {7, kUnknown, "UNKNOWN"},
      {-1, kUnknown, "UNKNOWN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetCustomCloudProvider(c.agent), c.want) << c.agent;
    EXPECT_EQ(String(GetCustomCloudProvider(c.agent)), c.text) << c.agent;
  }
  // The cast goes around GetCustomCloudProvider, which would turn 9 into kUnknown, to reach the
  // numeric fallback of String.
  EXPECT_EQ(String(static_cast<CloudProvider>(9)), "9");
}

TEST(WarningFormatsTest, OnlyTheLastHasNoFullStop) {
  // Distinct counts show their order: unknown, warning, then unhealthy. Equal counts would hide
  // swapped arguments.
  EXPECT_EQ(Sprintf(kWarningMsgFmt, 1, 2, 3),
            "1 worker node(s) are in UNKNOWN state and 2 node(s) are in WARNING state and 3 "
            "worker node(s) are in UNHEALTHY state");
  EXPECT_EQ(Sprintf(kWarningMsgWithWorkerUnknownAndUnhealthyFmt, 1, 2),
            "1 worker node(s) are in UNKNOWN state and 2 worker node(s) are in UNHEALTHY state.");
}

// The component status records' JSON, pinned byte for byte for full, empty
// and partly set values, and read back to the same JSON.
TEST(ComponentStatusJSONTest, GoldenJSONAndItsRead) {
  ComponentStatus full;
  full.api_version = "v1";
  full.kind = "ComponentStatus";
  full.metadata.name = "etcd-0";
  // The empty middle condition shows that type and status are written even when empty, and the
  // last one that an empty message is dropped while its error stays.
  full.conditions = {{"Healthy", "True", "ok", "none"}, {}, {"Healthy", "False", "", "down"}};
  ComponentStatus kind_only;
  kind_only.kind = "ComponentStatus";
  struct Case {
    const char* name;
    ComponentStatus value;
    const char* golden;
  } cases[] = {
      {"empty", {}, R"({"metadata":{}})"},
      {"full", full, R"({"apiVersion":"v1","conditions":[
        {"error":"none","message":"ok","status":"True","type":"Healthy"},
        {"status":"","type":""},{"error":"down","status":"False","type":"Healthy"}],
        "kind":"ComponentStatus","metadata":{"name":"etcd-0"}})"},
      {"kind only", kind_only, R"({"kind":"ComponentStatus","metadata":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json golden = Json::parse(c.golden);
    // Parsing the golden text first drops its line breaks and indentation, so both sides are
    // compared in the same compact form.
    EXPECT_EQ(Json(c.value).dump(), golden.dump());
    auto read = platform::jsonfield::DecodeAs<ComponentStatus>(golden);
    // Must stop here on failure, since the lines below dereference the result.
    ASSERT_TRUE(read.ok()) << read.status().message();
    EXPECT_EQ(Json(*read).dump(), golden.dump());
    EXPECT_EQ(read->metadata, c.value.metadata);
  }
}

TEST(ComponentStatusJSONTest, WronglyTypedFieldsFailWithTheirPath) {
  struct Case {
    const char* json;
    // The path counts list items from 0, so a bad message in the second condition is reported at
    // conditions[1].message. A wrong type at the root has no path in front. Null is accepted for
    // strings and for metadata.
    const char* error;  // empty: no error
  } cases[] = {
      {R"({"apiVersion":1})", "apiVersion: expected string, got number"},
      {R"({"kind":[]})", "kind: expected string, got list"},
      {R"({"metadata":"x"})", "metadata: expected object, got string"},
      {R"({"conditions":{}})", "conditions: expected list, got object"},
      {R"({"conditions":[{},{"message":1}]})",
       "conditions[1].message: expected string, got number"},
      {R"({"conditions":[{"error":true}]})", "conditions[0].error: expected string, got bool"},
      {R"({"conditions":[{"type":null,"status":null}],"metadata":null})", ""},
      {R"([])", "expected object, got list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = platform::jsonfield::DecodeAs<ComponentStatus>(Json::parse(c.json));
    // Success is turned into an empty string, so one comparison covers both the accepted and the
    // rejected inputs.
    EXPECT_EQ(read.ok() ? std::string() : read.status().message(), c.error);
  }
}

}  // namespace
}  // namespace agent::pkg::cluster_health_extension::types
