/*
 * Pins down the JSON shape of the cluster resources and their registration in a scheme. The type
 * tests cover which empty fields are written or dropped, a full round trip, the text of shape
 * errors and the treatment of null. The scheme test registers the kinds and passes a list through
 * reading and writing. Objects are often compared whole, so an extra key fails a test just as a
 * missing one does.
 */
#include "extensions/pkg/apis/clusters/v1alpha1/types.h"

#include <gtest/gtest.h>

#include "extensions/pkg/apis/clusters/v1alpha1/register.h"
#include "platform/manager/convert.h"

namespace extensions::pkg::apis::clusters::v1alpha1 {
namespace {

using platform::manager::FromJSON;
using platform::manager::Scheme;
using platform::manager::ToJSON;

// Only the name is set, so everything else in the output comes from the defaults and the omit
// flags.
TEST(ClustersTypesTest, EmptyAgentWritesRecordsAndOmitsZeroes) {
  Agent a;
  a.metadata.name = "cluster-agent";
  Json j = a.ToJSON();
  EXPECT_EQ(j["spec"], Json::object()) << "an empty spec is written as {} and detach is left out";
  const Json& md = j["status"]["metadata"];
  EXPECT_EQ(md["kubernetesProvider"], Json::object());
  // The whole object is compared, which proves that all five keys are present although none was
  // set.
  EXPECT_EQ(md["clusterCPU"], (Json{{"requests", "0"},
                                    {"allocatable", "0"},
                                    {"allocatedPercentage", "0"},
                                    {"units", ""},
                                    {"capacity", "0"}}));
  EXPECT_FALSE(md.contains("podCount"));
  EXPECT_FALSE(md.contains("lastUpdate"));
  EXPECT_FALSE(md.contains("cloudProvider"));
  // The message, etcd list and timestamp must be absent here, and each component is reduced to its
  // empty name.
  EXPECT_EQ(j["status"]["clusterHealth"], (Json{{"schedulerHealth", {{"name", ""}}},
                                                {"controllerManagerHealth", {{"name", ""}}}}));
  EXPECT_FALSE(j["status"].contains("conditions"));
  EXPECT_FALSE(j["status"].contains("status"));
}

// Each field that is omitted when empty has a non-empty value in this input. That is what allows
// the exact comparison at the end: a "podCount" of 0, for example, would be dropped on writing and
// the two sides would differ.
TEST(ClustersTypesTest, AgentRoundTripsTheFullShape) {
  Json in = R"({
    "apiVersion": "clusters.qalm.example/v1alpha1", "kind": "Agent",
    "metadata": {"name": "cluster-agent", "namespace": "corvane-system-qalm"},
    "spec": {"extensions": ["a"], "namespace": "ns", "detach": true},
    "status": {
      "status": 8, "health": 5, "deploymentLink": "l", "extensions": ["x"],
      "metadata": {"kubeServerVersion": "v1.30", "masterNodeCount": 1, "workerNodeCount": 2,
        "namespacesCount": 3, "podCount": 4, "vcpuCount": 5, "physicalMemory": 6,
        "region": "r", "cloudProvider": 2, "kubernetesProvider": {"type": 1, "version": "v"},
        "lastUpdate": {"seconds": 0, "nanos": 0},
        "clusterCPU": {"requests": "1", "allocatable": "2", "allocatedPercentage": "50",
                       "units": "cores", "capacity": "4"},
        "clusterMemory": {"requests": "1Gi", "allocatable": "2Gi", "allocatedPercentage": "50",
                          "units": "bytes", "capacity": "0"},
        "defaultStorageClasses": ["standard"]},
      "clusterHealth": {"message": "m", "etcdHealth": [{"name": "etcd-0", "health": 1}],
        "schedulerHealth": {"name": "s", "health": 3, "message": "down"},
        "controllerManagerHealth": {"name": "c"},
        "timestamp": {"seconds": 17, "nanos": 9}},
      "conditions": {"Ready": {"type": "Ready", "status": "True", "severity": "Info",
        "lastTransitionTime": "2026-01-01T00:00:00Z", "reason": "r", "message": "m"}}
    }})"_json;
  Agent a;
  ASSERT_TRUE(FromJSON(in, &a).ok());
  // The input number 8 must arrive as Detaching, which fixes the enumeration's numbering and not
  // just its round trip.
  EXPECT_EQ(a.status.status, kResourceStatusDetaching);
  EXPECT_EQ(a.status.health, kResourceHealthOverLimit);
  EXPECT_EQ(a.status.metadata.cloud_provider, kCloudProviderAwsEc2);
  // The input time is all zeroes, yet it must count as present; otherwise the key would vanish
  // when written back.
  ASSERT_TRUE(a.status.metadata.last_update.has_value());
  EXPECT_EQ(a.status.cluster_health.timestamp->nanos, 9);
  // Covers apiVersion and kind too, which must survive although the Agent's own conversion does
  // not set them.
  EXPECT_EQ(a.ToJSON(), in);
}

TEST(ClustersTypesTest, ExtensionKeysAndEmptyOwner) {
  Extension e;
  e.spec.name = "n";
  e.spec.deployment_strategy.type = "Rolling";
  // The member's name and its key differ, so this value is looked for under "overlapTimePeriod"
  // below.
  e.spec.deployment_strategy.rollback_monitor_period = 30;
  ApplicationCondition c;
  c.type = "Available";
  c.status = "Unknown";
  e.status.application_status.conditions.push_back(c);
  Json j = e.ToJSON();
  // The lifecycle owner and processing timeout were left empty and must not appear.
  EXPECT_EQ(j["spec"]["deploymentStrategy"],
            (Json{{"type", "Rolling"}, {"overlapTimePeriod", 30}}));
  // Required fields stay as empty strings, while the optional description goes.
  EXPECT_EQ(j["spec"]["version"], "");
  EXPECT_EQ(j["spec"]["objects"], "");
  EXPECT_FALSE(j["spec"].contains("description"));
  // The severity, reason and message are dropped, but the unset transition time keeps its key with
  // a null value.
  EXPECT_EQ(j["status"]["applicationStatus"]["conditions"][0],
            (Json{{"type", "Available"}, {"status", "Unknown"}, {"lastTransitionTime", nullptr}}));
  Extension back;
  ASSERT_TRUE(FromJSON(j, &back).ok());
  EXPECT_EQ(back.spec, e.spec);
  // Equality also shows that the null transition time reads back as an empty string.
  EXPECT_EQ(back.status, e.status);

  ExtensionResourceOwner o;
  o.metadata.name = "owner";
  // The empty spec and status must still appear as {}.
  EXPECT_EQ(o.ToJSON(), (Json{{"spec", Json::object()},
                              {"status", Json::object()},
                              {"metadata", {{"name", "owner"}}}}));
}

// Covers a string given for a number, for a list and for a record, and a number given for a
// string.
TEST(ClustersTypesTest, WrongShapesAreErrors) {
  Agent a;
  EXPECT_FALSE(FromJSON(R"({"status": {"status": "eight"}})"_json, &a).ok());
  EXPECT_FALSE(FromJSON(R"({"spec": {"extensions": "x"}})"_json, &a).ok());
  // The error names the field, however deep it sits.
  auto s = FromJSON(R"({"status": {"metadata": {"region": 5}}})"_json, &a);
  // The full dotted path is expected, so an error deep in a status can be traced to its field
  // without the input at hand.
  EXPECT_NE(s.message().find("status.metadata.region: expected string, got number"),
            std::string::npos)
      << s.message();
  s = FromJSON(R"({"spec": "x"})"_json, &a);
  EXPECT_NE(s.message().find("spec: expected object, got string"), std::string::npos)
      << s.message();
}

// Null is given to a list, a string, a flag, a count, an optional and a whole record. Reading must
// succeed and leave each checked field at its default.
TEST(ClustersTypesTest, NullIsAbsent) {
  Agent a;
  ASSERT_TRUE(FromJSON(R"({"metadata": {"name": "a"}, "spec": {"extensions": null,
      "namespace": null, "detach": null}, "status": {"metadata": {"defaultStorageClasses": null,
      "podCount": null, "lastUpdate": null}, "clusterHealth": null}})"_json,
                       &a)
                  .ok());
  EXPECT_TRUE(a.spec.extensions.empty());
  EXPECT_FALSE(a.spec.detach);
  EXPECT_EQ(a.status.metadata.pod_count, 0);
  EXPECT_FALSE(a.status.metadata.last_update.has_value());
}

// The six kinds are three resources and their lists. WatchEvent, the seventh name checked, comes
// from the meta kinds that AddToScheme adds last.
TEST(ClustersSchemeTest, RegistersSixKindsAndListsRoundTrip) {
  Scheme s;
  ASSERT_TRUE(AddToScheme(s).ok());
  ASSERT_TRUE(AddToScheme(s).ok()) << "registering twice is harmless";
  EXPECT_EQ(SchemeGroupVersion().group, "clusters.qalm.example");
  for (const char* k : {"Agent", "AgentList", "Extension", "ExtensionList",
                        "ExtensionResourceOwner", "ExtensionResourceOwnerList", "WatchEvent"}) {
    EXPECT_TRUE(s.Recognizes(Kind(k))) << k;
  }
  Agent a;
  // No kind was set on this Agent, so the scheme has to find it from the C++ type.
  auto kind = s.ObjectKind(a);
  ASSERT_TRUE(kind.ok());
  EXPECT_EQ(kind->kind, "Agent");
  AgentList list;
  Json lj = R"({"apiVersion": "clusters.qalm.example/v1alpha1", "kind": "AgentList",
                "metadata": {"resourceVersion": "5"},
                "items": [{"metadata": {"name": "a"}, "spec": {}, "status": {}}]})"_json;
  // Reading the list also converts each item through the Agent's own function, so the item's name
  // is checked next.
  ASSERT_TRUE(FromJSON(lj, &list).ok());
  ASSERT_EQ(list.items.size(), 1u);
  EXPECT_EQ(list.items[0].GetName(), "a");
  // The scheme is passed along when writing the list, and the item's name must come out unchanged.
  auto out = ToJSON(list, &s);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ((*out)["items"][0]["metadata"]["name"], "a");
}

}  // namespace
}  // namespace extensions::pkg::apis::clusters::v1alpha1
