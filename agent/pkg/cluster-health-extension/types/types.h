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
  kUnknown = 0,
  kNone = 1,
  kAws = 2,
  kGcp = 3,
  kAzure = 4,
  kOstrel = 5,
  kOpenshift = 6,
};

// The provider's text ("AZURE"); an unnamed value gives its number.
std::string String(CloudProvider p);
// The provider of the same number as the Agent metadata's cloud provider
// for 1 to 6, UNKNOWN for any other value.
CloudProvider GetCustomCloudProvider(int32_t agent_cloud_provider);

// Page size of every listing of the source stage.
inline constexpr int64_t kMaxListItems = 300;
// Bound of the sink's read and status write of the Agent resource.
inline constexpr std::chrono::seconds kContextTimeout{10};

// The overall-health warning formats.
inline constexpr char kWarningMsgWithWorkerUnknownStateFmt[] =
    "%d worker node is in UNKNOWN state.";
inline constexpr char kWarningMsgWithWorkersUnknownStateFmt[] =
    "%d worker nodes are in UNKNOWN state.";
inline constexpr char kWarningMsgWithWarningStateFmt[] = "%d node is in WARNING state.";
inline constexpr char kWarningMsgWithMultipleWarningStateFmt[] = "%d nodes are in WARNING state.";
inline constexpr char kWarningMsgWithWorkerUnhealthyStateFmt[] =
    "%d worker node is in UNHEALTHY state.";
inline constexpr char kWarningMsgWithWorkersUnhealthyStateFmt[] =
    "%d worker nodes are in UNHEALTHY state.";
inline constexpr char kWarningMsgWithWorkerUnknownAndUnhealthyFmt[] =
    "%d worker node(s) are in UNKNOWN state and %d worker node(s) are in UNHEALTHY state.";
inline constexpr char kWarningMsgWithWarningAndUnhealthyFmt[] =
    "%d node(s) are in WARNING state and %d worker node(s) are in UNHEALTHY state.";
inline constexpr char kWarningMsgWithUnknownAndWarningFmt[] =
    "%d worker node(s) are in UNKNOWN state and %d node(s) are in WARNING state.";
inline constexpr char kWarningMsgFmt[] =
    "%d worker node(s) are in UNKNOWN state and %d node(s) are in WARNING state and %d worker "
    "node(s) are in UNHEALTHY state";

// Memory (bytes) or CPU (cores) figures of one node.
struct NodeResources {
  Quantity requests;
  Quantity limits;
  Quantity allocatable;
  Quantity capacity;
};
using NodeMemory = NodeResources;
using NodeCPU = NodeResources;

struct Node {
  std::string name;
  // The feature-flag namespace, where the sink places the node's object.
  std::string namespace_;
  NodeMemory memory;
  NodeCPU cpu;
  std::string rid;
  std::string uid;
  // Pods on the node that are neither Succeeded nor Failed.
  uint64_t num_of_pods = 0;
  // All pods on the node.
  uint64_t total_num_of_pods = 0;
  uint64_t timestamp = 0;
  // "MASTER" or "WORKER".
  std::string role;
  std::string kubelet_version;
  // "HEALTHY", "WARNING", "UNHEALTHY", "UNKNOWN", or empty without a Ready
  // condition.
  std::string health;
  std::string message;
  std::string error;
  std::string resource_version;
};

// Requests and limits summed over pods.
struct RequestsLimits {
  Quantity requests;
  Quantity limits;
};
using NamespaceMemory = RequestsLimits;
using NamespaceCPU = RequestsLimits;
using WorkloadMemory = RequestsLimits;
using WorkloadCPU = RequestsLimits;

struct Namespace {
  std::string namespace_;
  NamespaceMemory memory;
  NamespaceCPU cpu;
  std::string rid;
  uint64_t timestamp = 0;
  std::string message;
  std::string error;
  // Pods on a known node that are neither Succeeded nor Failed.
  uint64_t num_of_pods = 0;
};

struct Workload {
  std::string resource_name;
  // The workload's own namespace.
  std::string namespace_;
  // "ReplicaSet", "Deployment", "DaemonSet", "StatefulSet", "Job" or
  // "Cronjob".
  std::string kind;
  WorkloadMemory memory;
  WorkloadCPU cpu;
  std::string rid;
  uint64_t timestamp = 0;
  std::string message;
  std::string error;
  // The feature-flag namespace.
  std::string object_namespace;
  uint64_t num_of_pods = 0;
};

// One condition of a Kubernetes ComponentStatus.
struct ComponentCondition {
  std::string type;
  std::string status;
  std::string message;
  std::string error;
};

// A Kubernetes ComponentStatus as read.
struct ComponentStatus {
  std::string api_version;
  std::string kind;
  platform::manager::ObjectMeta metadata;
  std::vector<ComponentCondition> conditions;
};

struct ComponentStatusList {
  std::string api_version;
  std::string kind;
  platform::manager::ListMeta metadata;
  std::vector<ComponentStatus> items;
};

void from_json(const Json& j, ComponentCondition& v);
void to_json(Json& j, const ComponentCondition& v);
void from_json(const Json& j, ComponentStatus& v);
void to_json(Json& j, const ComponentStatus& v);

// The component statuses of a cycle, or why they are missing.
struct ComponentStatusSource {
  std::optional<ComponentStatusList> list;
  std::string err;
};

// What the source stage fills and the aggregation stage reads.
struct Output {
  std::map<std::string, Node> nodes;
  std::map<std::string, Namespace> namespaces;
  std::optional<ComponentStatusSource> component_status_list;
  // Replica sets, deployments, daemon sets, stateful sets, jobs, cron jobs.
  std::vector<Workload> workloads;
  std::string kube_server_version;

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
