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

void to_json(Json& j, const AgentTimestamp& v) { j = {{"seconds", v.Seconds}, {"nanos", v.Nanos}}; }
void from_json(const Json& j, AgentTimestamp& v) {
  v = {};
  GetField(j, "seconds", v.Seconds);
  GetField(j, "nanos", v.Nanos);
}

void to_json(Json& j, const KubernetesProvider& v) {
  j = Json::object();
  Int(j, "type", v.Type);
  Str(j, "version", v.Version);
}
void from_json(const Json& j, KubernetesProvider& v) {
  v = {};
  GetField(j, "type", v.Type);
  GetField(j, "version", v.Version);
}

void to_json(Json& j, const ResourceAllocation& v) {
  j = {{"requests", v.Requested},
       {"allocatable", v.Allocatable},
       {"allocatedPercentage", v.AllocatedPercentage},
       {"units", v.Units},
       {"capacity", v.Capacity}};
}
void from_json(const Json& j, ResourceAllocation& v) {
  v = {};
  GetField(j, "requests", v.Requested);
  GetField(j, "allocatable", v.Allocatable);
  GetField(j, "allocatedPercentage", v.AllocatedPercentage);
  GetField(j, "units", v.Units);
  GetField(j, "capacity", v.Capacity);
}

void to_json(Json& j, const ClusterMetadata& v) {
  j = Json::object();
  Str(j, "kubeServerVersion", v.KubeServerVersion);
  Int(j, "masterNodeCount", v.MasterNodeCount);
  Int(j, "workerNodeCount", v.WorkerNodeCount);
  Int(j, "namespacesCount", v.NamespacesCount);
  Int(j, "podCount", v.PodCount);
  Int(j, "vcpuCount", v.VcpuCount);
  Int(j, "physicalMemory", v.PhysicalMemory);
  Str(j, "region", v.Region);
  Int(j, "cloudProvider", v.CloudProvider);
  j["kubernetesProvider"] = v.KubernetesProvider_;
  if (v.LastUpdate) j["lastUpdate"] = *v.LastUpdate;
  j["clusterCPU"] = v.CPU;
  j["clusterMemory"] = v.Memory;
  Strings(j, "defaultStorageClasses", v.DefaultStorageClasses);
}
void from_json(const Json& j, ClusterMetadata& v) {
  v = {};
  GetField(j, "kubeServerVersion", v.KubeServerVersion);
  GetField(j, "masterNodeCount", v.MasterNodeCount);
  GetField(j, "workerNodeCount", v.WorkerNodeCount);
  GetField(j, "namespacesCount", v.NamespacesCount);
  GetField(j, "podCount", v.PodCount);
  GetField(j, "vcpuCount", v.VcpuCount);
  GetField(j, "physicalMemory", v.PhysicalMemory);
  GetField(j, "region", v.Region);
  GetField(j, "cloudProvider", v.CloudProvider);
  GetField(j, "kubernetesProvider", v.KubernetesProvider_);
  GetField(j, "lastUpdate", v.LastUpdate);
  GetField(j, "clusterCPU", v.CPU);
  GetField(j, "clusterMemory", v.Memory);
  GetField(j, "defaultStorageClasses", v.DefaultStorageClasses);
}

void to_json(Json& j, const ComponentHealth& v) {
  j = {{"name", v.Name}};
  Int(j, "health", v.Health);
  Str(j, "message", v.Message);
}
void from_json(const Json& j, ComponentHealth& v) {
  v = {};
  GetField(j, "name", v.Name);
  GetField(j, "health", v.Health);
  GetField(j, "message", v.Message);
}

void to_json(Json& j, const AggregatedClusterHealth& v) {
  j = Json::object();
  Str(j, "message", v.Message);
  if (!v.ETCDHealth.empty()) j["etcdHealth"] = v.ETCDHealth;
  j["schedulerHealth"] = v.SchedulerHealth;
  j["controllerManagerHealth"] = v.ControllerManagerHealth;
  if (v.Timestamp) j["timestamp"] = *v.Timestamp;
}
void from_json(const Json& j, AggregatedClusterHealth& v) {
  v = {};
  GetField(j, "message", v.Message);
  GetField(j, "etcdHealth", v.ETCDHealth);
  GetField(j, "schedulerHealth", v.SchedulerHealth);
  GetField(j, "controllerManagerHealth", v.ControllerManagerHealth);
  GetField(j, "timestamp", v.Timestamp);
}

void to_json(Json& j, const ApplicationCondition& v) {
  j = {{"type", v.Type}, {"status", v.Status}};
  Str(j, "severity", v.Severity);
  // A Kubernetes time is a record: its key stays, null when unset.
  j["lastTransitionTime"] = v.LastTransitionTime.empty() ? Json() : Json(v.LastTransitionTime);
  Str(j, "reason", v.Reason);
  Str(j, "message", v.Message);
}
void from_json(const Json& j, ApplicationCondition& v) {
  v = {};
  GetField(j, "type", v.Type);
  GetField(j, "status", v.Status);
  GetField(j, "severity", v.Severity);
  GetField(j, "lastTransitionTime", v.LastTransitionTime);
  GetField(j, "reason", v.Reason);
  GetField(j, "message", v.Message);
}

void to_json(Json& j, const AgentSpec& v) {
  j = Json::object();
  Strings(j, "extensions", v.Extensions);
  Str(j, "namespace", v.Namespace);
  if (v.Detach) j["detach"] = true;
}
void from_json(const Json& j, AgentSpec& v) {
  v = {};
  GetField(j, "extensions", v.Extensions);
  GetField(j, "namespace", v.Namespace);
  GetField(j, "detach", v.Detach);
}

void to_json(Json& j, const AgentStatus& v) {
  j = Json::object();
  Int(j, "status", v.Status);
  Int(j, "health", v.Health);
  Str(j, "deploymentLink", v.DeploymentLink);
  j["metadata"] = v.Metadata;
  Strings(j, "extensions", v.Extensions);
  j["clusterHealth"] = v.ClusterHealth;
  if (!v.Conditions.empty()) j["conditions"] = v.Conditions;
}
void from_json(const Json& j, AgentStatus& v) {
  v = {};
  GetField(j, "status", v.Status);
  GetField(j, "health", v.Health);
  GetField(j, "deploymentLink", v.DeploymentLink);
  GetField(j, "metadata", v.Metadata);
  GetField(j, "extensions", v.Extensions);
  GetField(j, "clusterHealth", v.ClusterHealth);
  GetField(j, "conditions", v.Conditions);
}

void to_json(Json& j, const Agent& v) {
  j = {{"metadata", v.metadata}, {"spec", v.Spec}, {"status", v.Status}};
}
void from_json(const Json& j, Agent& v) { GetObjectFields(j, v.metadata, v.Spec, v.Status); }

void to_json(Json& j, const DeploymentStrategy& v) {
  j = {{"type", v.Type}};
  Str(j, "extensionLifecycleOwner", v.ExtensionLifecycleOwner);
  Int(j, "processingTimeout", v.ProcessingTimeout);
  Int(j, "overlapTimePeriod", v.RollbackMonitorPeriod);
}
void from_json(const Json& j, DeploymentStrategy& v) {
  v = {};
  GetField(j, "type", v.Type);
  GetField(j, "extensionLifecycleOwner", v.ExtensionLifecycleOwner);
  GetField(j, "processingTimeout", v.ProcessingTimeout);
  GetField(j, "overlapTimePeriod", v.RollbackMonitorPeriod);
}

void to_json(Json& j, const ExtensionSpec& v) {
  j = {{"version", v.Version},
       {"name", v.Name},
       {"objects", v.Objects},
       {"deploymentStrategy", v.DeploymentStrategy_}};
  Str(j, "description", v.Description);
  Str(j, "imageRegistry", v.ImageRegistry);
}
void from_json(const Json& j, ExtensionSpec& v) {
  v = {};
  GetField(j, "version", v.Version);
  GetField(j, "name", v.Name);
  GetField(j, "description", v.Description);
  GetField(j, "objects", v.Objects);
  GetField(j, "deploymentStrategy", v.DeploymentStrategy_);
  GetField(j, "imageRegistry", v.ImageRegistry);
}

void to_json(Json& j, const ApplicationStatus& v) {
  j = {{"version", v.Version}};
  if (!v.Conditions.empty()) j["conditions"] = v.Conditions;
}
void from_json(const Json& j, ApplicationStatus& v) {
  v = {};
  GetField(j, "version", v.Version);
  GetField(j, "conditions", v.Conditions);
}

void to_json(Json& j, const ExtensionStatus& v) {
  j = Json::object();
  Int(j, "status", v.Status);
  Str(j, "version", v.Version);
  Int(j, "state", v.State);
  Int(j, "health", v.Health);
  Str(j, "previousVersion", v.PreviousVersion);
  j["applicationStatus"] = v.ApplicationStatus_;
}
void from_json(const Json& j, ExtensionStatus& v) {
  v = {};
  GetField(j, "status", v.Status);
  GetField(j, "version", v.Version);
  GetField(j, "state", v.State);
  GetField(j, "health", v.Health);
  GetField(j, "previousVersion", v.PreviousVersion);
  GetField(j, "applicationStatus", v.ApplicationStatus_);
}

void to_json(Json& j, const Extension& v) {
  j = {{"metadata", v.metadata}, {"spec", v.Spec}, {"status", v.Status}};
}
void from_json(const Json& j, Extension& v) { GetObjectFields(j, v.metadata, v.Spec, v.Status); }

void to_json(Json& j, const ExtensionResourceOwner& v) {
  j = {{"spec", Json::object()}, {"status", Json::object()}, {"metadata", v.metadata}};
}
void from_json(const Json& j, ExtensionResourceOwner& v) { GetField(j, "metadata", v.metadata); }

}  // namespace extensions::pkg::apis::clusters::v1alpha1
