/*
 * Maps the cluster resources to and from JSON. Each nested record has one field table, a generic
 * lambda that names every key beside its member, and the macro lines below turn each table into
 * the record's conversion functions. One table drives both directions, so a key cannot be written
 * under one name and read under another. The three top-level resources are converted by hand, with
 * their spec and status going through the nested records' functions.
 */
#include "extensions/pkg/apis/clusters/v1alpha1/types.h"

#include "platform/jsonfield/field_table.h"
#include "platform/jsonfield/fields.h"

namespace extensions::pkg::apis::clusters::v1alpha1 {
namespace {

using platform::jsonfield::GetField;
using platform::jsonfield::GetObjectFields;
using platform::jsonfield::kNullWhenEmpty;
using platform::jsonfield::kOmitEmpty;

// Each record's fields: its keys, its members and which are "omitempty".

constexpr auto kAgentTimestamp = [](auto& field, auto& v) {
  // Neither key is omitted when zero, so a timestamp that is present keeps its full shape, as in
  // {"seconds": 0, "nanos": 0}.
  field("seconds", v.seconds);
  field("nanos", v.nanos);
};
constexpr auto kKubernetesProvider = [](auto& field, auto& v) {
  // With both fields empty the record becomes {}.
  field("type", v.type, kOmitEmpty);
  field("version", v.version, kOmitEmpty);
};
constexpr auto kResourceAllocation = [](auto& field, auto& v) {
  // No field is omitted here: a default allocation still writes "0" for the four quantities and ""
  // for the units.
  field("requests", v.requested);
  field("allocatable", v.allocatable);
  field("allocatedPercentage", v.allocated_percentage);
  field("units", v.units);
  field("capacity", v.capacity);
};
constexpr auto kClusterMetadata = [](auto& field, auto& v) {
  field("kubeServerVersion", v.kube_server_version, kOmitEmpty);
  // A count of zero drops its key, so a reader of the JSON cannot tell zero from not reported.
  field("masterNodeCount", v.master_node_count, kOmitEmpty);
  field("workerNodeCount", v.worker_node_count, kOmitEmpty);
  field("namespacesCount", v.namespaces_count, kOmitEmpty);
  field("podCount", v.pod_count, kOmitEmpty);
  field("vcpuCount", v.vcpu_count, kOmitEmpty);
  field("physicalMemory", v.physical_memory, kOmitEmpty);
  field("region", v.region, kOmitEmpty);
  field("cloudProvider", v.cloud_provider, kOmitEmpty);
  // This record has no omit flag, so its key stays, as {}, even when nothing in it is set. The
  // same holds for the two allocations below.
  field("kubernetesProvider", v.kubernetes_provider);
  // Only an unset optional is dropped. A timestamp that is set to zero seconds is still written.
  field("lastUpdate", v.last_update, kOmitEmpty);
  field("clusterCPU", v.cpu);
  field("clusterMemory", v.memory);
  field("defaultStorageClasses", v.default_storage_classes, kOmitEmpty);
};
constexpr auto kComponentHealth = [](auto& field, auto& v) {
  // The name is written even when empty, so a default component becomes {"name": ""} and not {}.
  field("name", v.name);
  field("health", v.health, kOmitEmpty);
  field("message", v.message, kOmitEmpty);
};
constexpr auto kAggregatedClusterHealth = [](auto& field, auto& v) {
  field("message", v.message, kOmitEmpty);
  field("etcdHealth", v.etcd_health, kOmitEmpty);
  // The scheduler and controller manager are single records and keep their keys, while an empty
  // etcd list disappears.
  field("schedulerHealth", v.scheduler_health);
  field("controllerManagerHealth", v.controller_manager_health);
  field("timestamp", v.timestamp, kOmitEmpty);
};
constexpr auto kApplicationCondition = [](auto& field, auto& v) {
  field("type", v.type);
  field("status", v.status);
  field("severity", v.severity, kOmitEmpty);
  // A Kubernetes time is a record: its key stays, null when unset.
  field("lastTransitionTime", v.last_transition_time, kNullWhenEmpty);
  field("reason", v.reason, kOmitEmpty);
  field("message", v.message, kOmitEmpty);
};
constexpr auto kAgentSpec = [](auto& field, auto& v) {
  // All three fields can be omitted, so a default spec is written as {}.
  field("extensions", v.extensions, kOmitEmpty);
  field("namespace", v.namespace_, kOmitEmpty);
  field("detach", v.detach, kOmitEmpty);
};
constexpr auto kAgentStatus = [](auto& field, auto& v) {
  field("status", v.status, kOmitEmpty);
  field("health", v.health, kOmitEmpty);
  field("deploymentLink", v.deployment_link, kOmitEmpty);
  field("metadata", v.metadata);
  field("extensions", v.extensions, kOmitEmpty);
  field("clusterHealth", v.cluster_health);
  field("conditions", v.conditions, kOmitEmpty);
};
constexpr auto kDeploymentStrategy = [](auto& field, auto& v) {
  field("type", v.type);
  field("extensionLifecycleOwner", v.extension_lifecycle_owner, kOmitEmpty);
  field("processingTimeout", v.processing_timeout, kOmitEmpty);
  // The key differs from the member's name. Stored objects use the key, so it must stay if the
  // member is renamed.
  field("overlapTimePeriod", v.rollback_monitor_period, kOmitEmpty);
};
constexpr auto kExtensionSpec = [](auto& field, auto& v) {
  field("version", v.version);
  field("name", v.name);
  field("description", v.description, kOmitEmpty);
  // Version, name and objects are written even when empty; the description and registry are not.
  field("objects", v.objects);
  field("deploymentStrategy", v.deployment_strategy);
  field("imageRegistry", v.image_registry, kOmitEmpty);
};
constexpr auto kApplicationStatus = [](auto& field, auto& v) {
  field("version", v.version);
  field("conditions", v.conditions, kOmitEmpty);
};
constexpr auto kExtensionStatus = [](auto& field, auto& v) {
  field("status", v.status, kOmitEmpty);
  field("version", v.version, kOmitEmpty);
  field("state", v.state, kOmitEmpty);
  field("health", v.health, kOmitEmpty);
  field("previousVersion", v.previous_version, kOmitEmpty);
  // Kept even when the application has reported nothing; its version is then written as "".
  field("applicationStatus", v.application_status);
};

}  // namespace

// The records, each written and read by its table.
PLATFORM_JSONFIELD_RECORD_JSON(AgentTimestamp, kAgentTimestamp)
PLATFORM_JSONFIELD_RECORD_JSON(KubernetesProvider, kKubernetesProvider)
PLATFORM_JSONFIELD_RECORD_JSON(ResourceAllocation, kResourceAllocation)
PLATFORM_JSONFIELD_RECORD_JSON(ClusterMetadata, kClusterMetadata)
PLATFORM_JSONFIELD_RECORD_JSON(ComponentHealth, kComponentHealth)
PLATFORM_JSONFIELD_RECORD_JSON(AggregatedClusterHealth, kAggregatedClusterHealth)
PLATFORM_JSONFIELD_RECORD_JSON(ApplicationCondition, kApplicationCondition)
PLATFORM_JSONFIELD_RECORD_JSON(AgentSpec, kAgentSpec)
PLATFORM_JSONFIELD_RECORD_JSON(AgentStatus, kAgentStatus)
PLATFORM_JSONFIELD_RECORD_JSON(DeploymentStrategy, kDeploymentStrategy)
PLATFORM_JSONFIELD_RECORD_JSON(ExtensionSpec, kExtensionSpec)
PLATFORM_JSONFIELD_RECORD_JSON(ApplicationStatus, kApplicationStatus)
PLATFORM_JSONFIELD_RECORD_JSON(ExtensionStatus, kExtensionStatus)

void to_json(Json& j, const Agent& v) {
  // These are the only keys set here; apiVersion and kind are not among them.
  j = {{"metadata", v.metadata}, {"spec", v.spec}, {"status", v.status}};
}
void from_json(const Json& j, Agent& v) { GetObjectFields(j, v.metadata, v.spec, v.status); }

void to_json(Json& j, const Extension& v) {
  j = {{"metadata", v.metadata}, {"spec", v.spec}, {"status", v.status}};
}
void from_json(const Json& j, Extension& v) { GetObjectFields(j, v.metadata, v.spec, v.status); }

void to_json(Json& j, const ExtensionResourceOwner& v) {
  // The spec and status types have no fields, so fixed empty objects keep both keys in the output.
  j = {{"spec", Json::object()}, {"status", Json::object()}, {"metadata", v.metadata}};
}
// Only the metadata is read. Whatever the input holds under spec or status is ignored, as there
// are no members to receive it.
void from_json(const Json& j, ExtensionResourceOwner& v) { GetField(j, "metadata", v.metadata); }

}  // namespace extensions::pkg::apis::clusters::v1alpha1
