#ifndef AGENT_PKG_CLUSTER_HEALTH_EXTENSION_TYPES_TYPES_H_
#define AGENT_PKG_CLUSTER_HEALTH_EXTENSION_TYPES_TYPES_H_

// What the three stages of the health pipeline share: the cloud provider,
// the extension's constants and warning formats, the records that carry one
// node, namespace or workload through a cycle, the source stage's output and
// the contract every stage fulfils.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/kube/quantity.h"
#include "platform/manager/object_meta.h"
#include "platform/status/status.h"

namespace agent::pkg::cluster_health_extension::types {

using platform::kube::Quantity;
using Json = platform::manager::Json;

// The infrastructure the cluster runs on.
enum CloudProvider : int32_t {
  UNKNOWN = 0,
  NONE = 1,
  AWS = 2,
  GCP = 3,
  AZURE = 4,
  OSTREL = 5,
  OPENSHIFT = 6,
};

// The provider's text ("AZURE"); an unnamed value gives its number.
std::string String(CloudProvider p);
// The provider of the same number as the Agent metadata's cloud provider
// for 1 to 6, UNKNOWN for any other value.
CloudProvider GetCustomCloudProvider(int32_t agent_cloud_provider);

// Page size of every listing of the source stage.
inline constexpr int64_t MaxListItems = 300;
// Bound of the sink's read and status write of the Agent resource.
inline constexpr std::chrono::seconds ContextTimeout{10};

// The overall-health warning formats.
inline constexpr char WarningMsgWithWorkerUnknownStateFmt[] = "%d worker node is in UNKNOWN state.";
inline constexpr char WarningMsgWithWorkersUnknownStateFmt[] =
    "%d worker nodes are in UNKNOWN state.";
inline constexpr char WarningMsgWithWarningStateFmt[] = "%d node is in WARNING state.";
inline constexpr char WarningMsgWithMultipleWarningStateFmt[] = "%d nodes are in WARNING state.";
inline constexpr char WarningMsgWithWorkerUnhealthyStateFmt[] =
    "%d worker node is in UNHEALTHY state.";
inline constexpr char WarningMsgWithWorkersUnhealthyStateFmt[] =
    "%d worker nodes are in UNHEALTHY state.";
inline constexpr char WarningMsgWithWorkerUnknownAndUnhealthyFmt[] =
    "%d worker node(s) are in UNKNOWN state and %d worker node(s) are in UNHEALTHY state.";
inline constexpr char WarningMsgWithWarningAndUnhealthyFmt[] =
    "%d node(s) are in WARNING state and %d worker node(s) are in UNHEALTHY state.";
inline constexpr char WarningMsgWithUnknownAndWarningFmt[] =
    "%d worker node(s) are in UNKNOWN state and %d node(s) are in WARNING state.";
inline constexpr char WarningMsgFmt[] =
    "%d worker node(s) are in UNKNOWN state and %d node(s) are in WARNING state and %d worker "
    "node(s) are in UNHEALTHY state";

// printf-style formatting of the messages above and of the stages' texts.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Memory (bytes) or CPU (cores) figures of one node.
struct NodeResources {
  Quantity Requests;
  Quantity Limits;
  Quantity Allocatable;
  Quantity Capacity;
};
using NodeMemory = NodeResources;
using NodeCPU = NodeResources;

struct Node {
  std::string Name;
  // The feature-flag namespace, where the sink places the node's object.
  std::string Namespace;
  NodeMemory Memory;
  NodeCPU CPU;
  std::string RID;
  std::string UID;
  // Pods on the node that are neither Succeeded nor Failed.
  uint64_t NumOfPods = 0;
  // All pods on the node.
  uint64_t TotalNumOfPods = 0;
  uint64_t Timestamp = 0;
  // "MASTER" or "WORKER".
  std::string Role;
  std::string KubeletVersion;
  // "HEALTHY", "WARNING", "UNHEALTHY", "UNKNOWN", or empty without a Ready
  // condition.
  std::string Health;
  std::string Message;
  std::string Error;
  std::string ResourceVersion;
};

// Requests and limits summed over pods.
struct RequestsLimits {
  Quantity Requests;
  Quantity Limits;
};
using NamespaceMemory = RequestsLimits;
using NamespaceCPU = RequestsLimits;
using WorkloadMemory = RequestsLimits;
using WorkloadCPU = RequestsLimits;

struct Namespace {
  std::string Namespace;
  NamespaceMemory Memory;
  NamespaceCPU CPU;
  std::string RID;
  uint64_t Timestamp = 0;
  std::string Message;
  std::string Error;
  // Pods on a known node that are neither Succeeded nor Failed.
  uint64_t NumOfPods = 0;
};

struct Workload {
  std::string ResourceName;
  // The workload's own namespace.
  std::string Namespace;
  // "ReplicaSet", "Deployment", "DaemonSet", "StatefulSet", "Job" or
  // "Cronjob".
  std::string Kind;
  WorkloadMemory Memory;
  WorkloadCPU CPU;
  std::string RID;
  uint64_t Timestamp = 0;
  std::string Message;
  std::string Error;
  // The feature-flag namespace.
  std::string ObjectNamespace;
  uint64_t NumOfPods = 0;
};

// One condition of a Kubernetes ComponentStatus.
struct ComponentCondition {
  std::string Type;
  std::string Status;
  std::string Message;
  std::string Error;
};

// A Kubernetes ComponentStatus as read.
struct ComponentStatus {
  std::string APIVersion;
  std::string Kind;
  platform::manager::ObjectMeta Metadata;
  std::vector<ComponentCondition> Conditions;
};

struct ComponentStatusList {
  std::string APIVersion;
  std::string Kind;
  platform::manager::ListMeta Metadata;
  std::vector<ComponentStatus> Items;
};

void from_json(const Json& j, ComponentCondition& v);
void to_json(Json& j, const ComponentCondition& v);
void from_json(const Json& j, ComponentStatus& v);
void to_json(Json& j, const ComponentStatus& v);

// The component statuses of a cycle, or why they are missing.
struct ComponentStatusSource {
  std::optional<ComponentStatusList> List;
  std::string Err;
};

// What the source stage fills and the aggregation stage reads.
struct Output {
  std::map<std::string, Node> Nodes;
  std::map<std::string, Namespace> Namespaces;
  std::optional<ComponentStatusSource> ComponentStatusList;
  // Replica sets, deployments, daemon sets, stateful sets, jobs, cron jobs.
  std::vector<Workload> Workloads;
  std::string KubeServerVersion;

  // Empties the record in place.
  void Clear();
};

// The contract of a pipeline stage with output record `O`.
template <typename O>
class StageContract {
 public:
  virtual ~StageContract() = default;
  // Empties the output record in place at the end of a cycle.
  virtual void Cleanup() = 0;
  // The output record, the same one for the stage's whole life.
  virtual O* GetOutput() = 0;
  // One cycle's work; `ctx` bounds every wait of the stage.
  virtual platform::Status Run(const platform::Context& ctx) = 0;
};

// The current Unix seconds.
uint64_t NowUnix();

}  // namespace agent::pkg::cluster_health_extension::types

#endif  // AGENT_PKG_CLUSTER_HEALTH_EXTENSION_TYPES_TYPES_H_
