/*
 * Defines the status records and wraps each in a typed Kubernetes object with a matching list
 * type. Quantities are grouped into small CPU and memory structs, which the status records embed
 * next to plain counts, times and texts. A macro then ties each status to its spec and metadata
 * and declares the JSON conversions. Member order matters to callers, as the records are plain
 * aggregates that can be filled by position.
 */
#ifndef AGENT_PKG_CLUSTER_HEALTH_EXTENSION_APIS_V1ALPHA1_TYPES_H_
#define AGENT_PKG_CLUSTER_HEALTH_EXTENSION_APIS_V1ALPHA1_TYPES_H_

// The health API kinds: aggregated nodes, component statuses, the cluster,
// namespaces and workloads. They are never created in the cluster; they
// travel to the control plane as the JSON of ingest events.

#include <cstdint>
#include <string>

#include "platform/kube/quantity.h"
#include "platform/manager/typed_list.h"
#include "platform/manager/typed_object.h"

namespace agent::pkg::cluster_health_extension::apis::v1alpha1 {

using platform::kube::Quantity;
using platform::manager::Json;
using platform::manager::ObjectMeta;

// Node health text: "HEALTHY", "WARNING", "UNHEALTHY" or "UNKNOWN".
using Health = std::string;
using ComponentConditionType = std::string;
using ConditionStatus = std::string;

// Positional initialization follows this order: {250m, 1, 3900m, 4} means requests 250m, limits 1,
// allocatable 3900m and capacity 4. All four members share a type, so a swap would compile
// unnoticed.
struct NodeCPU {
  Quantity requests, limits, allocatable, capacity;
};
struct NodeMemory {
  Quantity requests, limits, allocatable, capacity;
};
// Without limits, the second positional value is allocatable, not limits as in the node structs.
struct ClusterCPU {
  Quantity requests, allocatable, capacity;
};
struct ClusterMemory {
  Quantity requests, allocatable, capacity;
};
// Namespaces and workloads: "cpuRequests"/"memoryRequests" (plural).
struct RequestsLimitsCPU {
  Quantity requests, limits;
};
struct RequestsLimitsMemory {
  Quantity requests, limits;
};
using NamespaceCPU = RequestsLimitsCPU;
using NamespaceMemory = RequestsLimitsMemory;
using WorkloadCPU = RequestsLimitsCPU;
using WorkloadMemory = RequestsLimitsMemory;

// The counts and the timestamp are unsigned and start at zero, so an unfilled record is still
// written with 0 in those fields.
struct AggregatedNodeStatus {
  std::string node;
  std::string rid;
  uint64_t timestamp = 0;
  std::string role;
  std::string kubelet_version;
  NodeCPU cpu;
  NodeMemory memory;
  uint64_t num_pods = 0;
  uint64_t total_num_pods = 0;
  Health health;
  std::string message;
  std::string error;
};

// The doubled word comes from the macro below, which appends Status to the kind's name, here
// AggregatedComponentStatus.
struct AggregatedComponentStatusStatus {
  ComponentConditionType type;
  ConditionStatus status;
  std::string message;
  std::string error;
  uint64_t timestamp = 0;
  std::string name;
  std::string rid;
};

struct AggregatedClusterStatus {
  std::string rid;
  ClusterCPU cpu;
  ClusterMemory memory;
  uint64_t num_nodes = 0;
  uint64_t num_pods = 0;
  uint64_t total_num_pods = 0;
  uint64_t timestamp = 0;
  // "overallHealth", left out when empty.
  Health health;
  std::string message;
  std::string error;
};

struct AggregatedNamespaceStatus {
  std::string rid;
  std::string name;
  uint64_t timestamp = 0;
  NamespaceCPU cpu;
  NamespaceMemory memory;
  uint64_t num_pods = 0;
  std::string message;
  std::string error;
};

struct AggregatedWorkloadStatus {
  std::string rid;
  std::string kind;
  // The underscore avoids the C++ keyword; the JSON key is plain "namespace".
  std::string namespace_;
  std::string resource_name;
  uint64_t timestamp = 0;
  WorkloadCPU cpu;
  WorkloadMemory memory;
  uint64_t num_pods = 0;
  std::string message;
  std::string error;
};

// Empty, yet required: the macro names a spec type for each kind, and the JSON carries it as {}.
struct AggregatedNodeSpec {};
struct AggregatedComponentStatusSpec {};
struct AggregatedClusterSpec {};
struct AggregatedNamespaceSpec {};
struct AggregatedWorkloadSpec {};

// Expects the kind's Spec and Status structs to be declared already. The spec gets no from_json
// because it is written but not read. A new kind also needs its line in the JSON macro of
// types.cc, which defines these functions, and a registration in register.cc.
#define AGENT_HEALTH_KIND(Kind)                          \
  struct Kind : platform::manager::TypedObject<Kind> {   \
    ObjectMeta metadata;                                 \
    Kind##Spec Spec;                                     \
    Kind##Status Status;                                 \
  };                                                     \
  using Kind##List = platform::manager::TypedList<Kind>; \
  void to_json(Json& j, const Kind& v);                  \
  void from_json(const Json& j, Kind& v);                \
  void to_json(Json& j, const Kind##Spec& v);            \
  void to_json(Json& j, const Kind##Status& v);          \
  void from_json(const Json& j, Kind##Status& v);

AGENT_HEALTH_KIND(AggregatedNode)
AGENT_HEALTH_KIND(AggregatedComponentStatus)
AGENT_HEALTH_KIND(AggregatedCluster)
AGENT_HEALTH_KIND(AggregatedNamespace)
AGENT_HEALTH_KIND(AggregatedWorkload)

#undef AGENT_HEALTH_KIND

}  // namespace agent::pkg::cluster_health_extension::apis::v1alpha1

#endif  // AGENT_PKG_CLUSTER_HEALTH_EXTENSION_APIS_V1ALPHA1_TYPES_H_
