/*
 * Fixes the wire form of the health kinds in both directions. The golden test writes empty and
 * filled objects, compares them with literal JSON, then decodes that JSON and writes it again. The
 * second test feeds malformed JSON to the decoders and checks the error text, including the field
 * path, or that the input is tolerated. A change to a key, a default or an omission rule shows up
 * here as a text difference.
 */
#include "agent/pkg/cluster-health-extension/apis/v1alpha1/types.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/manager/testing/decode.h"

namespace agent::pkg::cluster_health_extension::apis::v1alpha1 {
namespace {

using platform::manager::testing::DecodeCase;
using platform::manager::testing::DecodeError;
using platform::manager::testing::ExpectDecodeErrors;

// Dereferences without a check, so the text must be a valid quantity.
Quantity Q(const char* text) { return *Quantity::Parse(text); }

// Whether every number in `j` is unsigned, as the counts and times are
// written.
bool NumbersUnsigned(const Json& j) {
  // A number answers for itself; objects and arrays are walked recursively, and a single signed or
  // floating number anywhere makes the result false.
  if (j.is_number()) return j.is_number_unsigned();
  for (const auto& v : j) {
    // The type test also keeps the recursion finite: in nlohmann's JSON a string or bool iterates
    // as one element, itself, so descending into it would never end.
    if ((v.is_structured() || v.is_number()) && !NumbersUnsigned(v)) return false;
  }
  return true;
}

// One case of the golden table: a value of a kind, the exact JSON it is
// written as, and what reading that JSON back and writing it again gives.
struct GoldenCase {
  const char* name;
  // A snapshot taken when the case is built, so the object can be changed afterwards for the next
  // case.
  Json written;
  const char* golden;
  // Hides the concrete kind, which lets cases of all five kinds share one vector.
  std::function<Json(const Json&)> read_back;
};

// Serializes the value immediately and captures only the type K in the reader. If decoding fails,
// the reader returns the error message as a JSON string, so the later comparison fails and prints
// the reason.
template <typename K>
GoldenCase Golden(const char* name, const K& value, const char* golden) {
  return {name, value.ToJSON(), golden, [](const Json& j) {
            K got;
            auto s = got.FromJSON(j);
            return s.ok() ? got.ToJSON() : Json(s.message());
          }};
}

// Every kind's JSON, pinned byte for byte for full, empty and partly set
// values, and read back to the same JSON.
TEST(HealthTypesTest, GoldenJSONOfEveryKind) {
  std::vector<GoldenCase> cases;

  AggregatedNode node;
  // An untouched object still writes its status keys: quantities as "0", numbers as 0, texts as
  // "". The creation time appears as null, while unset apiVersion, kind and name are left out.
  cases.push_back(Golden("AggregatedNode empty", node, R"({
    "metadata":{"creationTimestamp":null},"spec":{},
    "status":{"error":"","health":"","kubeletVersion":"","message":"",
      "nodeCPU":{"cpuAllocatable":"0","cpuCapacity":"0","cpuLimits":"0","cpuRequest":"0"},
      "nodeMemory":{"memoryAllocatable":"0","memoryCapacity":"0","memoryLimits":"0",
        "memoryRequest":"0"},
      "nodeName":"","numberOfPods":0,"rid":"","role":"","timestamp":0,"totalNumberOfPods":0}})"));
  // Reuses the same object; the empty case above already holds its own JSON.
  node.api_version = "health.qalm.example/v1alpha1";
  node.kind = "AggregatedNode";
  node.metadata.name = "n1";
  node.metadata.namespace_ = "ff";
  node.metadata.creation_timestamp = "2026-01-01T00:00:00Z";
  // Filled by position in member order, so 7 is num_pods and 9 is total_num_pods. The quantities
  // run requests, limits, allocatable, capacity, whereas the golden text lists its keys
  // alphabetically.
  node.Status = {"n1",
                 "rid-1",
                 1700000000,
                 "WORKER",
                 "v1.30.1",
                 {Q("250m"), Q("1"), Q("3900m"), Q("4")},
                 {Q("128Mi"), Q("1Gi"), Q("15Gi"), Q("16Gi")},
                 7,
                 9,
                 "WARNING",
                 "m",
                 "e"};
  cases.push_back(Golden("AggregatedNode full", node, R"({
    "apiVersion":"health.qalm.example/v1alpha1","kind":"AggregatedNode",
    "metadata":{"creationTimestamp":"2026-01-01T00:00:00Z","name":"n1","namespace":"ff"},
    "spec":{},
    "status":{"error":"e","health":"WARNING","kubeletVersion":"v1.30.1","message":"m",
      "nodeCPU":{"cpuAllocatable":"3900m","cpuCapacity":"4","cpuLimits":"1","cpuRequest":"250m"},
      "nodeMemory":{"memoryAllocatable":"15Gi","memoryCapacity":"16Gi","memoryLimits":"1Gi",
        "memoryRequest":"128Mi"},
      "nodeName":"n1","numberOfPods":7,"rid":"rid-1","role":"WORKER","timestamp":1700000000,
      "totalNumberOfPods":9}})"));

  AggregatedComponentStatus component;
  cases.push_back(Golden("AggregatedComponentStatus empty", component, R"({
    "metadata":{"creationTimestamp":null},"spec":{},
    "status":{"error":"","message":"","name":"","rid":"","status":"","timestamp":0,"type":""}})"));
  component.metadata.name = "etcd-0";
  // By position: type, status, message, error, timestamp, name, rid. Distinct values make a
  // swapped pair of fields visible in the JSON.
  component.Status = {"Healthy", "True", "ok", "none", 5, "etcd-0", "rid-2"};
  cases.push_back(Golden("AggregatedComponentStatus full", component, R"({
    "metadata":{"creationTimestamp":null,"name":"etcd-0"},"spec":{},
    "status":{"error":"none","message":"ok","name":"etcd-0","rid":"rid-2","status":"True",
      "timestamp":5,"type":"Healthy"}})"));

  AggregatedCluster cluster;
  // The overallHealth key is absent here because an empty health is omitted; the partly set case
  // below shows it present.
  cases.push_back(Golden("AggregatedCluster empty", cluster, R"({
    "metadata":{"creationTimestamp":null},"spec":{},
    "status":{"clusterCPU":{"cpuAllocatable":"0","cpuCapacity":"0","cpuRequest":"0"},
      "clusterMemory":{"memoryAllocatable":"0","memoryCapacity":"0","memoryRequest":"0"},
      "error":"","message":"","numberOfNodes":0,"numberOfPods":0,"rid":"","timestamp":0,
      "totalNumberOfPods":0}})"));
  cluster.Status.rid = "rid-3";
  // Cluster CPU has no limits, so these are requests 1500m, allocatable 8 and capacity 8.
  cluster.Status.cpu = {Q("1500m"), Q("8"), Q("8")};
  // Only the capacity is set, which shows that the other two figures of the group are still
  // written as "0".
  cluster.Status.memory.capacity = Q("32Gi");
  cluster.Status.num_nodes = 3;
  cluster.Status.num_pods = 40;
  cluster.Status.total_num_pods = 44;
  cluster.Status.timestamp = 6;
  cluster.Status.health = "HEALTHY";
  cases.push_back(Golden("AggregatedCluster partly set, with its overall health", cluster, R"({
    "metadata":{"creationTimestamp":null},"spec":{},
    "status":{"clusterCPU":{"cpuAllocatable":"8","cpuCapacity":"8","cpuRequest":"1500m"},
      "clusterMemory":{"memoryAllocatable":"0","memoryCapacity":"32Gi","memoryRequest":"0"},
      "error":"","message":"","numberOfNodes":3,"numberOfPods":40,"overallHealth":"HEALTHY",
      "rid":"rid-3","timestamp":6,"totalNumberOfPods":44}})"));

  AggregatedNamespace ns;
  cases.push_back(Golden("AggregatedNamespace empty", ns, R"({
    "metadata":{"creationTimestamp":null},"spec":{},
    "status":{"error":"","message":"","name":"",
      "namespaceCPU":{"cpuLimits":"0","cpuRequests":"0"},
      "namespaceMemory":{"memoryLimits":"0","memoryRequests":"0"},
      "numberOfPods":0,"rid":"","timestamp":0}})"));
  // Mixes a binary suffix, 64Mi, with a decimal one, 1G. Each must come back with its own suffix
  // rather than be converted.
  ns.Status = {"rid-4", "default", 8, {Q("100m"), Q("2")}, {Q("64Mi"), Q("1G")}, 3, "m", "e"};
  cases.push_back(Golden("AggregatedNamespace full", ns, R"({
    "metadata":{"creationTimestamp":null},"spec":{},
    "status":{"error":"e","message":"m","name":"default",
      "namespaceCPU":{"cpuLimits":"2","cpuRequests":"100m"},
      "namespaceMemory":{"memoryLimits":"1G","memoryRequests":"64Mi"},
      "numberOfPods":3,"rid":"rid-4","timestamp":8}})"));

  AggregatedWorkload workload;
  cases.push_back(Golden("AggregatedWorkload empty", workload, R"({
    "metadata":{"creationTimestamp":null},"spec":{},
    "status":{"error":"","kind":"","message":"","namespace":"","numberOfPods":0,
      "resourceName":"","rid":"","timestamp":0,
      "workloadCPU":{"cpuLimits":"0","cpuRequests":"0"},
      "workloadMemory":{"memoryLimits":"0","memoryRequests":"0"}}})"));
  // Labels appear in the metadata only when set; the empty case has no such key.
  workload.metadata.labels = {{"app", "web"}};
  workload.Status.kind = "Deployment";
  workload.Status.namespace_ = "shop";
  workload.Status.resource_name = "web";
  workload.Status.memory.limits = Q("512Mi");
  workload.Status.num_pods = 2;
  cases.push_back(Golden("AggregatedWorkload partly set", workload, R"({
    "metadata":{"creationTimestamp":null,"labels":{"app":"web"}},"spec":{},
    "status":{"error":"","kind":"Deployment","message":"","namespace":"shop","numberOfPods":2,
      "resourceName":"web","rid":"","timestamp":0,
      "workloadCPU":{"cpuLimits":"0","cpuRequests":"0"},
      "workloadMemory":{"memoryLimits":"512Mi","memoryRequests":"0"}}})"));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing removes the literal's line breaks and indentation, so goldens can be laid out
    // freely.
    const Json golden = Json::parse(c.golden);
    // Comparing the dumped text is stricter than comparing values, because nlohmann's equality
    // treats 1 and 1.0 as the same number.
    EXPECT_EQ(c.written.dump(), golden.dump());
    // Needed separately, since a signed 7 and an unsigned 7 dump to the same text. It looks at
    // what was written, not at the parsed golden.
    EXPECT_TRUE(NumbersUnsigned(c.written["status"]));
    EXPECT_EQ(c.read_back(golden).dump(), golden.dump());
  }

  AggregatedNode read;
  // node still holds the full case's values. These checks look at the decoded members themselves:
  // 250m reads as 250 thousandths, and 16Gi as 16 shifted left by 30 bits.
  ASSERT_TRUE(read.FromJSON(node.ToJSON()).ok());
  EXPECT_EQ(read.Status.cpu.requests.MilliValue(), 250);
  EXPECT_EQ(read.Status.memory.capacity.Value(), int64_t{16} << 30);
  EXPECT_EQ(read.Status.total_num_pods, 9u);
  EXPECT_EQ(read.metadata.creation_timestamp, "2026-01-01T00:00:00Z");
}

// What reading takes and refuses: a wrongly typed field fails with its path,
// while the spec and a resource group that is not an object are not read.
TEST(HealthTypesTest, WronglyTypedFieldsOfEveryRecord) {
  // Each row gives the input, the expected error and the decoder for one kind; an empty error
  // means the input is accepted. A bad figure is reported as status.cpuRequest, without nodeCPU in
  // the path. A group that is a string, list, number or null is skipped, and so is a spec of the
  // wrong type, but a bad value inside a group object still fails. An empty quantity text is
  // accepted, while 1.5 is refused for a timestamp because it is not an integer.
  const DecodeCase cases[] = {
      {R"({"metadata":1})", "metadata: expected object, got number", &DecodeError<AggregatedNode>},
      {R"({"status":[]})", "status: expected object, got list", &DecodeError<AggregatedNode>},
      {R"({"spec":"x","status":{"nodeCPU":"x","nodeMemory":[1]}})", "",
       &DecodeError<AggregatedNode>},
      {R"({"status":{"nodeCPU":{"cpuRequest":1}}})",
       "status.cpuRequest: expected string, got number", &DecodeError<AggregatedNode>},
      {R"({"status":{"nodeMemory":{"memoryLimits":"1iK"}}})",
       "status.memoryLimits: unable to parse quantity's suffix", &DecodeError<AggregatedNode>},
      {R"({"status":{"nodeCPU":{"cpuCapacity":"x1"}}})",
       "status.cpuCapacity: quantities must match the regular expression "
       "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'",
       &DecodeError<AggregatedNode>},
      {R"({"status":{"timestamp":"1"}})", "status.timestamp: expected integer, got string",
       &DecodeError<AggregatedNode>},
      {R"({"status":{"nodeName":1}})", "status.nodeName: expected string, got number",
       &DecodeError<AggregatedNode>},
      {R"({"status":{"rid":{}}})", "status.rid: expected string, got object",
       &DecodeError<AggregatedComponentStatus>},
      {R"({"status":{"timestamp":1.5}})", "status.timestamp: expected integer, got number",
       &DecodeError<AggregatedComponentStatus>},
      {R"({"status":{"overallHealth":1}})", "status.overallHealth: expected string, got number",
       &DecodeError<AggregatedCluster>},
      {R"({"status":{"clusterMemory":{"memoryRequest":true}}})",
       "status.memoryRequest: expected string, got bool", &DecodeError<AggregatedCluster>},
      {R"({"status":{"clusterCPU":null,"clusterMemory":{"memoryRequest":""}}})", "",
       &DecodeError<AggregatedCluster>},
      {R"({"status":{"namespaceCPU":{"cpuRequests":[]}}})",
       "status.cpuRequests: expected string, got list", &DecodeError<AggregatedNamespace>},
      {R"({"status":{"namespaceMemory":"x","numberOfPods":"1"}})",
       "status.numberOfPods: expected integer, got string", &DecodeError<AggregatedNamespace>},
      {R"({"status":{"workloadMemory":{"memoryLimits":"1iK"}}})",
       "status.memoryLimits: unable to parse quantity's suffix", &DecodeError<AggregatedWorkload>},
      {R"({"status":{"workloadCPU":1,"namespace":"ns","resourceName":"r"}})", "",
       &DecodeError<AggregatedWorkload>},
  };
  // The rows depend on both the field tables in types.cc and the quantity parser's messages, so
  // rewording either means updating the expected texts above.
  ExpectDecodeErrors(cases);
}

}  // namespace
}  // namespace agent::pkg::cluster_health_extension::apis::v1alpha1
