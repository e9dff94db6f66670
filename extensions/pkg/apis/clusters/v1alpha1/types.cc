#include "extensions/pkg/apis/clusters/v1alpha1/types.h"

#include "platform/jsonfield/fields.h"

namespace extensions::pkg::apis::clusters::v1alpha1 {
namespace {

using platform::jsonfield::GetField;
using platform::jsonfield::GetObjectFields;

// Writers: "omitempty" keys are left out at their zero value.
void Str(Json& j, const char* k, const std::string& v, bool omitempty = true) {
  if (!omitempty || !v.empty()) j[k] = v;
}
template <typename I>
void Int(Json& j, const char* k, I v, bool omitempty = true) {
  if (!omitempty || v != 0) j[k] = static_cast<int64_t>(v);
}
void Strings(Json& j, const char* k, const std::vector<std::string>& v) {
  if (!v.empty()) j[k] = v;
}

}  // namespace

void to_json(Json& j, const AgentTimestamp& v) { j = {{"seconds", v.seconds}, {"nanos", v.nanos}}; }
void from_json(const Json& j, AgentTimestamp& v) {
  v = {};
  GetField(j, "seconds", v.seconds);
  GetField(j, "nanos", v.nanos);
}

void to_json(Json& j, const KubernetesProvider& v) {
  j = Json::object();
  Int(j, "type", v.type);
  Str(j, "version", v.version);
}
void from_json(const Json& j, KubernetesProvider& v) {
  v = {};
  GetField(j, "type", v.type);
  GetField(j, "version", v.version);
}

void to_json(Json& j, const ResourceAllocation& v) {
  j = {{"requests", v.requested},
       {"allocatable", v.allocatable},
       {"allocatedPercentage", v.allocated_percentage},
       {"units", v.units},
       {"capacity", v.capacity}};
}
void from_json(const Json& j, ResourceAllocation& v) {
  v = {};
  GetField(j, "requests", v.requested);
  GetField(j, "allocatable", v.allocatable);
  GetField(j, "allocatedPercentage", v.allocated_percentage);
  GetField(j, "units", v.units);
  GetField(j, "capacity", v.capacity);
}

void to_json(Json& j, const ClusterMetadata& v) {
  j = Json::object();
  Str(j, "kubeServerVersion", v.kube_server_version);
  Int(j, "masterNodeCount", v.master_node_count);
  Int(j, "workerNodeCount", v.worker_node_count);
  Int(j, "namespacesCount", v.namespaces_count);
  Int(j, "podCount", v.pod_count);
  Int(j, "vcpuCount", v.vcpu_count);
  Int(j, "physicalMemory", v.physical_memory);
  Str(j, "region", v.region);
  Int(j, "cloudProvider", v.cloud_provider);
  j["kubernetesProvider"] = v.kubernetes_provider;
  if (v.last_update) j["lastUpdate"] = *v.last_update;
  j["clusterCPU"] = v.cpu;
  j["clusterMemory"] = v.memory;
  Strings(j, "defaultStorageClasses", v.default_storage_classes);
}
void from_json(const Json& j, ClusterMetadata& v) {
  v = {};
  GetField(j, "kubeServerVersion", v.kube_server_version);
  GetField(j, "masterNodeCount", v.master_node_count);
  GetField(j, "workerNodeCount", v.worker_node_count);
  GetField(j, "namespacesCount", v.namespaces_count);
  GetField(j, "podCount", v.pod_count);
  GetField(j, "vcpuCount", v.vcpu_count);
  GetField(j, "physicalMemory", v.physical_memory);
  GetField(j, "region", v.region);
  GetField(j, "cloudProvider", v.cloud_provider);
  GetField(j, "kubernetesProvider", v.kubernetes_provider);
  GetField(j, "lastUpdate", v.last_update);
  GetField(j, "clusterCPU", v.cpu);
  GetField(j, "clusterMemory", v.memory);
  GetField(j, "defaultStorageClasses", v.default_storage_classes);
}

void to_json(Json& j, const ComponentHealth& v) {
  j = {{"name", v.name}};
  Int(j, "health", v.health);
  Str(j, "message", v.message);
}
void from_json(const Json& j, ComponentHealth& v) {
  v = {};
  GetField(j, "name", v.name);
  GetField(j, "health", v.health);
  GetField(j, "message", v.message);
}

void to_json(Json& j, const AggregatedClusterHealth& v) {
  j = Json::object();
  Str(j, "message", v.message);
  if (!v.etcd_health.empty()) j["etcdHealth"] = v.etcd_health;
  j["schedulerHealth"] = v.scheduler_health;
  j["controllerManagerHealth"] = v.controller_manager_health;
  if (v.timestamp) j["timestamp"] = *v.timestamp;
}
void from_json(const Json& j, AggregatedClusterHealth& v) {
  v = {};
  GetField(j, "message", v.message);
  GetField(j, "etcdHealth", v.etcd_health);
  GetField(j, "schedulerHealth", v.scheduler_health);
  GetField(j, "controllerManagerHealth", v.controller_manager_health);
  GetField(j, "timestamp", v.timestamp);
}

void to_json(Json& j, const ApplicationCondition& v) {
  j = {{"type", v.type}, {"status", v.status}};
  Str(j, "severity", v.severity);
  // A Kubernetes time is a record: its key stays, null when unset.
  j["lastTransitionTime"] = v.last_transition_time.empty() ? Json() : Json(v.last_transition_time);
  Str(j, "reason", v.reason);
  Str(j, "message", v.message);
}
void from_json(const Json& j, ApplicationCondition& v) {
  v = {};
  GetField(j, "type", v.type);
  GetField(j, "status", v.status);
  GetField(j, "severity", v.severity);
  GetField(j, "lastTransitionTime", v.last_transition_time);
  GetField(j, "reason", v.reason);
  GetField(j, "message", v.message);
}

void to_json(Json& j, const AgentSpec& v) {
  j = Json::object();
  Strings(j, "extensions", v.extensions);
  Str(j, "namespace", v.namespace_);
  if (v.detach) j["detach"] = true;
}
void from_json(const Json& j, AgentSpec& v) {
  v = {};
  GetField(j, "extensions", v.extensions);
  GetField(j, "namespace", v.namespace_);
  GetField(j, "detach", v.detach);
}

void to_json(Json& j, const AgentStatus& v) {
  j = Json::object();
  Int(j, "status", v.status);
  Int(j, "health", v.health);
  Str(j, "deploymentLink", v.deployment_link);
  j["metadata"] = v.metadata;
  Strings(j, "extensions", v.extensions);
  j["clusterHealth"] = v.cluster_health;
  if (!v.conditions.empty()) j["conditions"] = v.conditions;
}
void from_json(const Json& j, AgentStatus& v) {
  v = {};
  GetField(j, "status", v.status);
  GetField(j, "health", v.health);
  GetField(j, "deploymentLink", v.deployment_link);
  GetField(j, "metadata", v.metadata);
  GetField(j, "extensions", v.extensions);
  GetField(j, "clusterHealth", v.cluster_health);
  GetField(j, "conditions", v.conditions);
}

void to_json(Json& j, const Agent& v) {
  j = {{"metadata", v.metadata}, {"spec", v.spec}, {"status", v.status}};
}
void from_json(const Json& j, Agent& v) { GetObjectFields(j, v.metadata, v.spec, v.status); }

void to_json(Json& j, const DeploymentStrategy& v) {
  j = {{"type", v.type}};
  Str(j, "extensionLifecycleOwner", v.extension_lifecycle_owner);
  Int(j, "processingTimeout", v.processing_timeout);
  Int(j, "overlapTimePeriod", v.rollback_monitor_period);
}
void from_json(const Json& j, DeploymentStrategy& v) {
  v = {};
  GetField(j, "type", v.type);
  GetField(j, "extensionLifecycleOwner", v.extension_lifecycle_owner);
  GetField(j, "processingTimeout", v.processing_timeout);
  GetField(j, "overlapTimePeriod", v.rollback_monitor_period);
}

void to_json(Json& j, const ExtensionSpec& v) {
  j = {{"version", v.version},
       {"name", v.name},
       {"objects", v.objects},
       {"deploymentStrategy", v.deployment_strategy}};
  Str(j, "description", v.description);
  Str(j, "imageRegistry", v.image_registry);
}
void from_json(const Json& j, ExtensionSpec& v) {
  v = {};
  GetField(j, "version", v.version);
  GetField(j, "name", v.name);
  GetField(j, "description", v.description);
  GetField(j, "objects", v.objects);
  GetField(j, "deploymentStrategy", v.deployment_strategy);
  GetField(j, "imageRegistry", v.image_registry);
}

void to_json(Json& j, const ApplicationStatus& v) {
  j = {{"version", v.version}};
  if (!v.conditions.empty()) j["conditions"] = v.conditions;
}
void from_json(const Json& j, ApplicationStatus& v) {
  v = {};
  GetField(j, "version", v.version);
  GetField(j, "conditions", v.conditions);
}

void to_json(Json& j, const ExtensionStatus& v) {
  j = Json::object();
  Int(j, "status", v.status);
  Str(j, "version", v.version);
  Int(j, "state", v.state);
  Int(j, "health", v.health);
  Str(j, "previousVersion", v.previous_version);
  j["applicationStatus"] = v.application_status;
}
void from_json(const Json& j, ExtensionStatus& v) {
  v = {};
  GetField(j, "status", v.status);
  GetField(j, "version", v.version);
  GetField(j, "state", v.state);
  GetField(j, "health", v.health);
  GetField(j, "previousVersion", v.previous_version);
  GetField(j, "applicationStatus", v.application_status);
}

void to_json(Json& j, const Extension& v) {
  j = {{"metadata", v.metadata}, {"spec", v.spec}, {"status", v.status}};
}
void from_json(const Json& j, Extension& v) { GetObjectFields(j, v.metadata, v.spec, v.status); }

void to_json(Json& j, const ExtensionResourceOwner& v) {
  j = {{"spec", Json::object()}, {"status", Json::object()}, {"metadata", v.metadata}};
}
void from_json(const Json& j, ExtensionResourceOwner& v) { GetField(j, "metadata", v.metadata); }

}  // namespace extensions::pkg::apis::clusters::v1alpha1
