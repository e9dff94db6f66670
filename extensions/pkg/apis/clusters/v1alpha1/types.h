#ifndef EXTENSIONS_PKG_APIS_CLUSTERS_V1ALPHA1_TYPES_H_
#define EXTENSIONS_PKG_APIS_CLUSTERS_V1ALPHA1_TYPES_H_

// The custom resources of the clusters API group: the Agent record of this
// cluster, installed Extensions and ExtensionResourceOwner records, with the
// enumerations their fields use. JSON keys and empty-value rules follow the
// resources' published schema.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/manager/typed_list.h"
#include "platform/manager/typed_object.h"

namespace extensions::pkg::apis::clusters::v1alpha1 {

using platform::manager::Json;
using platform::manager::ObjectMeta;

// Enumerations, written as numbers.
enum ResourceStatus : int32_t {
  ResourceStatus_UNKNOWN = 0,
  ResourceStatus_PENDING = 1,
  ResourceStatus_PROCESSING = 2,
  ResourceStatus_CREATING = 3,
  ResourceStatus_COMPLETE = 4,
  ResourceStatus_READY = 5,
  ResourceStatus_DELETING = 6,
  ResourceStatus_ERROR = 7,
  ResourceStatus_DETACHING = 8,
  ResourceStatus_READY_TO_ATTACH = 9,
  ResourceStatus_ATTACH_COMPLETE = 10,
};

enum ResourceHealth : int32_t {
  ResourceHealth_UNSPECIFIED = 0,
  ResourceHealth_HEALTHY = 1,
  ResourceHealth_WARNING = 2,
  ResourceHealth_UNHEALTHY = 3,
  ResourceHealth_DISCONNECTED = 4,
  ResourceHealth_OVER_LIMIT = 5,
};

enum ExtensionState : int32_t {
  EXTN_STATE_UNSPECIFIED = 0,
  EXTN_STATE_ROLLING_BACK = 1,
  EXTN_STATE_ROLLED_BACK = 2,
  EXTN_STATE_PROCESSING = 3,
  EXTN_STATE_PROCESSED = 4,
  EXTN_STATE_FAILED = 5,
  EXTN_STATE_PENDING = 6,
  EXTN_STATE_OUT_OF_SYNC = 7,
};

enum ExtensionHealth : int32_t {
  EXTN_HEALTH_UNKNOWN = 0,
  EXTN_HEALTH_HEALTHY = 1,
  EXTN_HEALTH_UNHEALTHY = 2,
};

enum CloudProviderClusterMetadata : int32_t {
  CLOUD_PROVIDER_UNKNOWN = 0,
  CLOUD_PROVIDER_NONE = 1,
  CLOUD_PROVIDER_AWS_EC2 = 2,
  CLOUD_PROVIDER_GCP_GCE = 3,
  CLOUD_PROVIDER_AZURE_COMPUTE = 4,
  CLOUD_PROVIDER_CORVANE_OSTREL = 5,
  CLOUD_PROVIDER_OPENSHIFT = 6,
};

enum KubernetesProviderType : int32_t {
  KUBERNETES_PROVIDER_UNSPECIFIED = 0,
  KUBERNETES_PROVIDER_CORVANE_EBRISK = 1,
  KUBERNETES_PROVIDER_CORVANE_EBRISK_SERVICE = 2,
  KUBERNETES_PROVIDER_CORVANE_EBRISK_HOSTED = 3,
  KUBERNETES_PROVIDER_CORVANE_SORVIK_COMMUNITY_EDITION = 4,
  KUBERNETES_PROVIDER_CORVANE_MANAGED_KUBERNETES_SERVICE = 5,
};

// Free-form string types.
using DeploymentType = std::string;
using ApplicationConditionType = std::string;
using ApplicationConditionSeverity = std::string;
// A Kubernetes quantity in its text form ("0" when zero).
using Quantity = std::string;

struct AgentTimestamp {
  int64_t Seconds = 0;
  int32_t Nanos = 0;
  bool operator==(const AgentTimestamp&) const = default;
};

struct KubernetesProvider {
  KubernetesProviderType Type = KUBERNETES_PROVIDER_UNSPECIFIED;
  std::string Version;
  bool operator==(const KubernetesProvider&) const = default;
};

struct ResourceAllocation {
  Quantity Requested = "0";
  Quantity Allocatable = "0";
  Quantity AllocatedPercentage = "0";
  std::string Units;
  Quantity Capacity = "0";
  bool operator==(const ResourceAllocation&) const = default;
};

struct ClusterMetadata {
  std::string KubeServerVersion;
  int64_t MasterNodeCount = 0;
  int64_t WorkerNodeCount = 0;
  int64_t NamespacesCount = 0;
  int64_t PodCount = 0;
  int64_t VcpuCount = 0;
  int64_t PhysicalMemory = 0;
  std::string Region;
  CloudProviderClusterMetadata CloudProvider = CLOUD_PROVIDER_UNKNOWN;
  KubernetesProvider KubernetesProvider_;
  std::optional<AgentTimestamp> LastUpdate;
  ResourceAllocation CPU;
  ResourceAllocation Memory;
  std::vector<std::string> DefaultStorageClasses;
  bool operator==(const ClusterMetadata&) const = default;
};

struct ComponentHealth {
  std::string Name;
  ResourceHealth Health = ResourceHealth_UNSPECIFIED;
  std::string Message;
  bool operator==(const ComponentHealth&) const = default;
};

struct AggregatedClusterHealth {
  std::string Message;
  std::vector<ComponentHealth> ETCDHealth;
  ComponentHealth SchedulerHealth;
  ComponentHealth ControllerManagerHealth;
  std::optional<AgentTimestamp> Timestamp;
  bool operator==(const AggregatedClusterHealth&) const = default;
};

struct ApplicationCondition {
  ApplicationConditionType Type;
  // "True", "False" or "Unknown".
  std::string Status;
  ApplicationConditionSeverity Severity;
  // RFC 3339; empty is written as null.
  std::string LastTransitionTime;
  std::string Reason;
  std::string Message;
  bool operator==(const ApplicationCondition&) const = default;
};

struct AgentSpec {
  std::vector<std::string> Extensions;
  std::string Namespace;
  bool Detach = false;
  bool operator==(const AgentSpec&) const = default;
};

struct AgentStatus {
  ResourceStatus Status = ResourceStatus_UNKNOWN;
  ResourceHealth Health = ResourceHealth_UNSPECIFIED;
  std::string DeploymentLink;
  ClusterMetadata Metadata;
  std::vector<std::string> Extensions;
  AggregatedClusterHealth ClusterHealth;
  std::map<std::string, ApplicationCondition> Conditions;
  bool operator==(const AgentStatus&) const = default;
};

struct Agent : platform::manager::TypedObject<Agent> {
  ObjectMeta metadata;
  AgentSpec Spec;
  AgentStatus Status;
};
using AgentList = platform::manager::TypedList<Agent>;

struct DeploymentStrategy {
  DeploymentType Type;
  std::string ExtensionLifecycleOwner;
  int64_t ProcessingTimeout = 0;
  // Written as "overlapTimePeriod".
  int64_t RollbackMonitorPeriod = 0;
  bool operator==(const DeploymentStrategy&) const = default;
};

struct ExtensionSpec {
  std::string Version;
  std::string Name;
  std::string Description;
  std::string Objects;
  DeploymentStrategy DeploymentStrategy_;
  std::string ImageRegistry;
  bool operator==(const ExtensionSpec&) const = default;
};

struct ApplicationStatus {
  std::string Version;
  std::vector<ApplicationCondition> Conditions;
  bool operator==(const ApplicationStatus&) const = default;
};

struct ExtensionStatus {
  ResourceStatus Status = ResourceStatus_UNKNOWN;
  std::string Version;
  ExtensionState State = EXTN_STATE_UNSPECIFIED;
  ExtensionHealth Health = EXTN_HEALTH_UNKNOWN;
  std::string PreviousVersion;
  ApplicationStatus ApplicationStatus_;
  bool operator==(const ExtensionStatus&) const = default;
};

struct Extension : platform::manager::TypedObject<Extension> {
  ObjectMeta metadata;
  ExtensionSpec Spec;
  ExtensionStatus Status;
};
using ExtensionList = platform::manager::TypedList<Extension>;

struct ExtensionResourceOwnerSpec {
  bool operator==(const ExtensionResourceOwnerSpec&) const = default;
};
struct ExtensionResourceOwnerStatus {
  bool operator==(const ExtensionResourceOwnerStatus&) const = default;
};

struct ExtensionResourceOwner : platform::manager::TypedObject<ExtensionResourceOwner> {
  ExtensionResourceOwnerSpec Spec;
  ExtensionResourceOwnerStatus Status;
  ObjectMeta metadata;
};
using ExtensionResourceOwnerList = platform::manager::TypedList<ExtensionResourceOwner>;

// JSON forms.
void to_json(Json& j, const AgentTimestamp& v);
void from_json(const Json& j, AgentTimestamp& v);
void to_json(Json& j, const KubernetesProvider& v);
void from_json(const Json& j, KubernetesProvider& v);
void to_json(Json& j, const ResourceAllocation& v);
void from_json(const Json& j, ResourceAllocation& v);
void to_json(Json& j, const ClusterMetadata& v);
void from_json(const Json& j, ClusterMetadata& v);
void to_json(Json& j, const ComponentHealth& v);
void from_json(const Json& j, ComponentHealth& v);
void to_json(Json& j, const AggregatedClusterHealth& v);
void from_json(const Json& j, AggregatedClusterHealth& v);
void to_json(Json& j, const ApplicationCondition& v);
void from_json(const Json& j, ApplicationCondition& v);
void to_json(Json& j, const AgentSpec& v);
void from_json(const Json& j, AgentSpec& v);
void to_json(Json& j, const AgentStatus& v);
void from_json(const Json& j, AgentStatus& v);
void to_json(Json& j, const Agent& v);
void from_json(const Json& j, Agent& v);
void to_json(Json& j, const DeploymentStrategy& v);
void from_json(const Json& j, DeploymentStrategy& v);
void to_json(Json& j, const ExtensionSpec& v);
void from_json(const Json& j, ExtensionSpec& v);
void to_json(Json& j, const ApplicationStatus& v);
void from_json(const Json& j, ApplicationStatus& v);
void to_json(Json& j, const ExtensionStatus& v);
void from_json(const Json& j, ExtensionStatus& v);
void to_json(Json& j, const Extension& v);
void from_json(const Json& j, Extension& v);
void to_json(Json& j, const ExtensionResourceOwner& v);
void from_json(const Json& j, ExtensionResourceOwner& v);

}  // namespace extensions::pkg::apis::clusters::v1alpha1

#endif  // EXTENSIONS_PKG_APIS_CLUSTERS_V1ALPHA1_TYPES_H_
