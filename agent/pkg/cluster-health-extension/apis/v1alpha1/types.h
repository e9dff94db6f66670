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

struct NodeCPU {
  Quantity Requests, Limits, Allocatable, Capacity;
};
struct NodeMemory {
  Quantity Requests, Limits, Allocatable, Capacity;
};
struct ClusterCPU {
  Quantity Requests, Allocatable, Capacity;
};
struct ClusterMemory {
  Quantity Requests, Allocatable, Capacity;
};
// Namespaces and workloads: "cpuRequests"/"memoryRequests" (plural).
struct RequestsLimitsCPU {
  Quantity Requests, Limits;
};
struct RequestsLimitsMemory {
  Quantity Requests, Limits;
};
using NamespaceCPU = RequestsLimitsCPU;
using NamespaceMemory = RequestsLimitsMemory;
using WorkloadCPU = RequestsLimitsCPU;
using WorkloadMemory = RequestsLimitsMemory;

struct AggregatedNodeStatus {
  std::string Node;
  std::string RID;
  uint64_t Timestamp = 0;
  std::string Role;
  std::string KubeletVersion;
  NodeCPU CPU;
  NodeMemory Memory;
  uint64_t NumPods = 0;
  uint64_t TotalNumPods = 0;
  Health Health_;
  std::string Message;
  std::string Error;
};

struct AggregatedComponentStatusStatus {
  ComponentConditionType Type;
  ConditionStatus Status;
  std::string Message;
  std::string Error;
  uint64_t Timestamp = 0;
  std::string Name;
  std::string RID;
};

struct AggregatedClusterStatus {
  std::string RID;
  ClusterCPU CPU;
  ClusterMemory Memory;
  uint64_t NumNodes = 0;
  uint64_t NumPods = 0;
  uint64_t TotalNumPods = 0;
  uint64_t Timestamp = 0;
  // "overallHealth", left out when empty.
  Health Health_;
  std::string Message;
  std::string Error;
};

struct AggregatedNamespaceStatus {
  std::string RID;
  std::string Name;
  uint64_t Timestamp = 0;
  NamespaceCPU CPU;
  NamespaceMemory Memory;
  uint64_t NumPods = 0;
  std::string Message;
  std::string Error;
};

struct AggregatedWorkloadStatus {
  std::string RID;
  std::string Kind;
  std::string Namespace;
  std::string ResourceName;
  uint64_t Timestamp = 0;
  WorkloadCPU CPU;
  WorkloadMemory Memory;
  uint64_t NumPods = 0;
  std::string Message;
  std::string Error;
};

struct AggregatedNodeSpec {};
struct AggregatedComponentStatusSpec {};
struct AggregatedClusterSpec {};
struct AggregatedNamespaceSpec {};
struct AggregatedWorkloadSpec {};

#define AGENT_HEALTH_KIND(Kind)                          \
  struct Kind : platform::manager::TypedObject<Kind> {   \
    ObjectMeta metadata;                                 \
    Kind##Spec Spec;                                     \
    Kind##Status Status;                                 \
  };                                                     \
  using Kind##List = platform::manager::TypedList<Kind>; \
  void to_json(Json& j, const Kind& v);                  \
  void from_json(const Json& j, Kind& v);                \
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
