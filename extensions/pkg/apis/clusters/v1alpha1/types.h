/*
 * Declares plain value records that nest into three top-level resources, each made of metadata, a
 * spec and a status. The resources derive from TypedObject with themselves as the argument, and
 * each has a matching TypedList alias for its list kind. Member initialisers give every scalar a
 * defined empty value, which the JSON conversion either omits or writes, depending on the field.
 * Nested records compare member by member, so two specs or statuses can be checked for equality
 * directly.
 */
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
  // The numbers are what the JSON carries, so changing one would alter the meaning of objects
  // already stored. Zero is the default and is omitted on writing, which makes an explicit unknown
  // status and a missing one read alike.
  kResourceStatusUnknown = 0,
  kResourceStatusPending = 1,
  kResourceStatusProcessing = 2,
  kResourceStatusCreating = 3,
  kResourceStatusComplete = 4,
  kResourceStatusReady = 5,
  kResourceStatusDeleting = 6,
  kResourceStatusError = 7,
  kResourceStatusDetaching = 8,
  kResourceStatusReadyToAttach = 9,
  kResourceStatusAttachComplete = 10,
};

// Shared by the agent's overall health and by each component in the cluster health record.
enum ResourceHealth : int32_t {
  kResourceHealthUnspecified = 0,
  kResourceHealthHealthy = 1,
  kResourceHealthWarning = 2,
  kResourceHealthUnhealthy = 3,
  kResourceHealthDisconnected = 4,
  kResourceHealthOverLimit = 5,
};

// Separate from ResourceStatus: an extension's status holds both, and their numbers do not match.
// Processing is 3 here and 2 there.
enum ExtensionState : int32_t {
  kExtnStateUnspecified = 0,
  kExtnStateRollingBack = 1,
  kExtnStateRolledBack = 2,
  kExtnStateProcessing = 3,
  kExtnStateProcessed = 4,
  kExtnStateFailed = 5,
  kExtnStatePending = 6,
  kExtnStateOutOfSync = 7,
};

// Unhealthy is 2 here but 3 in ResourceHealth, so a raw number must not be carried from one
// enumeration to the other.
enum ExtensionHealth : int32_t {
  kExtnHealthUnknown = 0,
  kExtnHealthHealthy = 1,
  kExtnHealthUnhealthy = 2,
};

// Unknown (0) is dropped from the JSON, while None (1) is a real value and is written.
enum CloudProviderClusterMetadata : int32_t {
  kCloudProviderUnknown = 0,
  kCloudProviderNone = 1,
  kCloudProviderAwsEc2 = 2,
  kCloudProviderGcpGce = 3,
  kCloudProviderAzureCompute = 4,
  kCloudProviderCorvaneOstrel = 5,
  kCloudProviderOpenshift = 6,
};

// The zero default is omitted, so a provider with no type and no version has no keys at all.
enum KubernetesProviderType : int32_t {
  kKubernetesProviderUnspecified = 0,
  kKubernetesProviderCorvaneEbrisk = 1,
  kKubernetesProviderCorvaneEbriskService = 2,
  kKubernetesProviderCorvaneEbriskHosted = 3,
  kKubernetesProviderCorvaneSorvikCommunityEdition = 4,
  kKubernetesProviderCorvaneManagedKubernetesService = 5,
};

// Free-form string types.
using DeploymentType = std::string;
using ApplicationConditionType = std::string;
using ApplicationConditionSeverity = std::string;
// A Kubernetes quantity in its text form ("0" when zero).
using Quantity = std::string;

// Its users hold it in an optional, so that a missing time stays distinct from a time of zero.
struct AgentTimestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;
  bool operator==(const AgentTimestamp&) const = default;
};

struct KubernetesProvider {
  KubernetesProviderType type = kKubernetesProviderUnspecified;
  std::string version;
  bool operator==(const KubernetesProvider&) const = default;
};

// Quantities start as "0" because they are written even when nobody has set them, and an empty
// string is not a valid quantity. Equality compares the text: "1Gi" and "1024Mi" count as
// different although they are the same amount.
struct ResourceAllocation {
  Quantity requested = "0";
  Quantity allocatable = "0";
  Quantity allocated_percentage = "0";
  std::string units;
  Quantity capacity = "0";
  // Adding a member to a record extends this comparison by itself, but the JSON needs a new line
  // in the record's field table too.
  bool operator==(const ResourceAllocation&) const = default;
};

struct ClusterMetadata {
  std::string kube_server_version;
  int64_t master_node_count = 0;
  int64_t worker_node_count = 0;
  int64_t namespaces_count = 0;
  int64_t pod_count = 0;
  int64_t vcpu_count = 0;
  int64_t physical_memory = 0;
  std::string region;
  CloudProviderClusterMetadata cloud_provider = kCloudProviderUnknown;
  KubernetesProvider kubernetes_provider;
  // Tested with has_value() before use; it stays empty when the JSON key is missing or null.
  std::optional<AgentTimestamp> last_update;
  ResourceAllocation cpu;
  ResourceAllocation memory;
  std::vector<std::string> default_storage_classes;
  bool operator==(const ClusterMetadata&) const = default;
};

struct ComponentHealth {
  std::string name;
  // Zero is left out of the JSON, so a component without a health key reads back as unspecified.
  ResourceHealth health = kResourceHealthUnspecified;
  std::string message;
  bool operator==(const ComponentHealth&) const = default;
};

struct AggregatedClusterHealth {
  std::string message;
  // One entry per etcd member reported, against a single record each for the scheduler and the
  // controller manager.
  std::vector<ComponentHealth> etcd_health;
  ComponentHealth scheduler_health;
  ComponentHealth controller_manager_health;
  std::optional<AgentTimestamp> timestamp;
  bool operator==(const AggregatedClusterHealth&) const = default;
};

// Used in two containers: AgentStatus keeps conditions in a map by name, ApplicationStatus in a
// plain list.
struct ApplicationCondition {
  ApplicationConditionType type;
  // "True", "False" or "Unknown".
  std::string status;
  ApplicationConditionSeverity severity;
  // RFC 3339; empty is written as null.
  std::string last_transition_time;
  std::string reason;
  std::string message;
  bool operator==(const ApplicationCondition&) const = default;
};

struct AgentSpec {
  std::vector<std::string> extensions;
  // The underscore is needed because "namespace" is a C++ keyword; the JSON key is "namespace".
  std::string namespace_;
  // False is not written, so the key appears only when detaching is requested.
  bool detach = false;
  bool operator==(const AgentSpec&) const = default;
};

struct AgentStatus {
  ResourceStatus status = kResourceStatusUnknown;
  ResourceHealth health = kResourceHealthUnspecified;
  std::string deployment_link;
  ClusterMetadata metadata;
  std::vector<std::string> extensions;
  AggregatedClusterHealth cluster_health;
  // Keys are unique and sorted, so a second condition under the same key replaces or is refused by
  // the first, depending on how it is inserted. Nothing here ties the key to the condition's own
  // type field; whoever fills the map must keep them in step.
  std::map<std::string, ApplicationCondition> conditions;
  bool operator==(const AgentStatus&) const = default;
};

// Declares no equality of its own, unlike the spec and status it holds, so compare those parts.
struct Agent : platform::manager::TypedObject<Agent> {
  ObjectMeta metadata;
  AgentSpec spec;
  AgentStatus status;
};
using AgentList = platform::manager::TypedList<Agent>;

struct DeploymentStrategy {
  DeploymentType type;
  std::string extension_lifecycle_owner;
  // Zero means not set: the key is then left out of the JSON.
  int64_t processing_timeout = 0;
  // Written as "overlapTimePeriod".
  int64_t rollback_monitor_period = 0;
  bool operator==(const DeploymentStrategy&) const = default;
};

struct ExtensionSpec {
  std::string version;
  std::string name;
  std::string description;
  // A single string rather than a list, and written even when empty.
  std::string objects;
  DeploymentStrategy deployment_strategy;
  std::string image_registry;
  bool operator==(const ExtensionSpec&) const = default;
};

struct ApplicationStatus {
  std::string version;
  // Keeps insertion order and, unlike the map in AgentStatus, does not stop two conditions from
  // sharing a type.
  std::vector<ApplicationCondition> conditions;
  bool operator==(const ApplicationStatus&) const = default;
};

struct ExtensionStatus {
  ResourceStatus status = kResourceStatusUnknown;
  std::string version;
  ExtensionState state = kExtnStateUnspecified;
  ExtensionHealth health = kExtnHealthUnknown;
  // Omitted when empty, as is the version above, whereas the version inside application_status is
  // written regardless.
  std::string previous_version;
  ApplicationStatus application_status;
  bool operator==(const ExtensionStatus&) const = default;
};

struct Extension : platform::manager::TypedObject<Extension> {
  ObjectMeta metadata;
  ExtensionSpec spec;
  ExtensionStatus status;
};
using ExtensionList = platform::manager::TypedList<Extension>;

// Has no members, so any two values compare equal; it exists to give the resource the usual spec
// and status shape.
struct ExtensionResourceOwnerSpec {
  bool operator==(const ExtensionResourceOwnerSpec&) const = default;
};
struct ExtensionResourceOwnerStatus {
  bool operator==(const ExtensionResourceOwnerStatus&) const = default;
};

struct ExtensionResourceOwner : platform::manager::TypedObject<ExtensionResourceOwner> {
  ExtensionResourceOwnerSpec spec;
  ExtensionResourceOwnerStatus status;
  ObjectMeta metadata;
};
using ExtensionResourceOwnerList = platform::manager::TypedList<ExtensionResourceOwner>;

// JSON forms.
void to_json(Json& j, const AgentTimestamp& v);
// These are free functions in the records' own namespace so that the JSON library finds them by
// argument-dependent lookup. Moved to another namespace, they would no longer be found for nested
// members.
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
