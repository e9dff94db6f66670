#include "agent/pkg/cluster-health-extension/apis/v1alpha1/types.h"

#include "platform/jsonfield/field_table.h"
#include "platform/jsonfield/fields.h"

namespace agent::pkg::cluster_health_extension::apis::v1alpha1 {
namespace {

using platform::jsonfield::kOmitEmpty;
using platform::jsonfield::kTextForm;
using platform::jsonfield::kWriteOnly;
using platform::jsonfield::RawField;
using platform::jsonfield::WithNullKey;

// The codec of a group of quantities (a node's CPU figures, say), written by
// its own table. It reads the way these records always have: a value that
// is not an object is left unread, and a figure that fails is named by its
// own key, without the group's. That leniency is these records' alone, so
// it is kept here rather than made a mode of the field tables.
template <typename Table>
struct Group {
  Table fields;
  template <typename T>
  Json Write(const T& v) const {
    return platform::jsonfield::WriteFields(fields, v);
  }
  template <typename T>
  void Read(const Json& in, const char* key, T& v) const {
    Json raw = RawField(in, key);
    if (raw.is_object()) platform::jsonfield::ReadFields(fields, raw, v);
  }
};
template <typename Table>
constexpr Group<Table> AsGroup(Table fields) {
  return {fields};
}

// Each group's and record's fields, in the order they are read: the first
// wrongly typed one is the error.

constexpr auto kNodeCPU = AsGroup([](auto& field, auto& v) {
  field("cpuRequest", v.requests, kTextForm);
  field("cpuLimits", v.limits, kTextForm);
  field("cpuAllocatable", v.allocatable, kTextForm);
  field("cpuCapacity", v.capacity, kTextForm);
});
constexpr auto kNodeMemory = AsGroup([](auto& field, auto& v) {
  field("memoryRequest", v.requests, kTextForm);
  field("memoryLimits", v.limits, kTextForm);
  field("memoryAllocatable", v.allocatable, kTextForm);
  field("memoryCapacity", v.capacity, kTextForm);
});
constexpr auto kClusterCPU = AsGroup([](auto& field, auto& v) {
  field("cpuRequest", v.requests, kTextForm);
  field("cpuAllocatable", v.allocatable, kTextForm);
  field("cpuCapacity", v.capacity, kTextForm);
});
constexpr auto kClusterMemory = AsGroup([](auto& field, auto& v) {
  field("memoryRequest", v.requests, kTextForm);
  field("memoryAllocatable", v.allocatable, kTextForm);
  field("memoryCapacity", v.capacity, kTextForm);
});
// Namespaces and workloads: "cpuRequests"/"memoryRequests" (plural).
constexpr auto kRequestsLimitsCPU = AsGroup([](auto& field, auto& v) {
  field("cpuRequests", v.requests, kTextForm);
  field("cpuLimits", v.limits, kTextForm);
});
constexpr auto kRequestsLimitsMemory = AsGroup([](auto& field, auto& v) {
  field("memoryRequests", v.requests, kTextForm);
  field("memoryLimits", v.limits, kTextForm);
});

constexpr auto kAggregatedNodeStatus = [](auto& field, auto& v) {
  field("nodeName", v.node);
  field("rid", v.rid);
  field("timestamp", v.timestamp);
  field("role", v.role);
  field("kubeletVersion", v.kubelet_version);
  field("nodeCPU", v.cpu, kNodeCPU);
  field("nodeMemory", v.memory, kNodeMemory);
  field("numberOfPods", v.num_pods);
  field("totalNumberOfPods", v.total_num_pods);
  field("health", v.health);
  field("message", v.message);
  field("error", v.error);
};
constexpr auto kAggregatedComponentStatusStatus = [](auto& field, auto& v) {
  field("type", v.type);
  field("status", v.status);
  field("message", v.message);
  field("error", v.error);
  field("timestamp", v.timestamp);
  field("name", v.name);
  field("rid", v.rid);
};
constexpr auto kAggregatedClusterStatus = [](auto& field, auto& v) {
  field("rid", v.rid);
  field("clusterCPU", v.cpu, kClusterCPU);
  field("clusterMemory", v.memory, kClusterMemory);
  field("numberOfNodes", v.num_nodes);
  field("numberOfPods", v.num_pods);
  field("totalNumberOfPods", v.total_num_pods);
  field("timestamp", v.timestamp);
  field("overallHealth", v.health, kOmitEmpty);
  field("message", v.message);
  field("error", v.error);
};
constexpr auto kAggregatedNamespaceStatus = [](auto& field, auto& v) {
  field("rid", v.rid);
  field("name", v.name);
  field("timestamp", v.timestamp);
  field("namespaceCPU", v.cpu, kRequestsLimitsCPU);
  field("namespaceMemory", v.memory, kRequestsLimitsMemory);
  field("numberOfPods", v.num_pods);
  field("message", v.message);
  field("error", v.error);
};
constexpr auto kAggregatedWorkloadStatus = [](auto& field, auto& v) {
  field("rid", v.rid);
  field("kind", v.kind);
  field("namespace", v.namespace_);
  field("resourceName", v.resource_name);
  field("timestamp", v.timestamp);
  field("workloadCPU", v.cpu, kRequestsLimitsCPU);
  field("workloadMemory", v.memory, kRequestsLimitsMemory);
  field("numberOfPods", v.num_pods);
  field("message", v.message);
  field("error", v.error);
};

// The specs have no fields.
constexpr auto kNoFields = [](auto&, auto&) {};

// Every kind's object. Kubernetes writes the metadata of a typed object with
// a null creation time when it has none; the spec is always written empty
// and never read.
constexpr WithNullKey kNullCreationTime{"creationTimestamp"};
constexpr auto kObject = [](auto& field, auto& v) {
  field("metadata", v.metadata, kNullCreationTime);
  field("spec", v.Spec, kWriteOnly);
  field("status", v.Status);
};

}  // namespace

// Each kind, its spec and its status, written and read by their tables.
#define AGENT_HEALTH_KIND_JSON(Kind)                            \
  PLATFORM_JSONFIELD_RECORD_JSON(Kind, kObject)                 \
  PLATFORM_JSONFIELD_RECORD_JSON(Kind##Status, k##Kind##Status) \
  void to_json(Json& j, const Kind##Spec& v) { j = platform::jsonfield::WriteFields(kNoFields, v); }
AGENT_HEALTH_KIND_JSON(AggregatedNode)
AGENT_HEALTH_KIND_JSON(AggregatedComponentStatus)
AGENT_HEALTH_KIND_JSON(AggregatedCluster)
AGENT_HEALTH_KIND_JSON(AggregatedNamespace)
AGENT_HEALTH_KIND_JSON(AggregatedWorkload)
#undef AGENT_HEALTH_KIND_JSON

}  // namespace agent::pkg::cluster_health_extension::apis::v1alpha1
