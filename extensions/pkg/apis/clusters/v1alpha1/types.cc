#include "extensions/pkg/apis/clusters/v1alpha1/types.h"

namespace extensions::pkg::apis::clusters::v1alpha1 {
namespace {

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

// Readers: absent or null keys leave the zero value; a value of the wrong
// type is an error (nlohmann throws, the typed-object decoder reports it).
const Json* At(const Json& j, const char* k) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}
void Get(const Json& j, const char* k, std::string& out) {
  if (auto* v = At(j, k)) out = v->get<std::string>();
}
template <typename I>
void GetInt(const Json& j, const char* k, I& out) {
  if (auto* v = At(j, k)) out = static_cast<I>(v->get<int64_t>());
}
void Get(const Json& j, const char* k, bool& out) {
  if (auto* v = At(j, k)) out = v->get<bool>();
}
template <typename T>
void GetRecord(const Json& j, const char* k, T& out) {
  if (auto* v = At(j, k)) out = v->get<T>();
}
template <typename T>
void GetVector(const Json& j, const char* k, std::vector<T>& out) {
  if (auto* v = At(j, k)) out = v->get<std::vector<T>>();
}
template <typename T>
void GetOptional(const Json& j, const char* k, std::optional<T>& out) {
  if (auto* v = At(j, k)) out = v->get<T>();
}
void GetMeta(const Json& j, ObjectMeta& out) {
  if (auto* v = At(j, "metadata")) out = v->get<ObjectMeta>();
}

}  // namespace

void to_json(Json& j, const AgentTimestamp& v) { j = {{"seconds", v.Seconds}, {"nanos", v.Nanos}}; }
void from_json(const Json& j, AgentTimestamp& v) {
  v = {};
  GetInt(j, "seconds", v.Seconds);
  GetInt(j, "nanos", v.Nanos);
}

void to_json(Json& j, const KubernetesProvider& v) {
  j = Json::object();
  Int(j, "type", v.Type);
  Str(j, "version", v.Version);
}
void from_json(const Json& j, KubernetesProvider& v) {
  v = {};
  GetInt(j, "type", v.Type);
  Get(j, "version", v.Version);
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
  Get(j, "requests", v.Requested);
  Get(j, "allocatable", v.Allocatable);
  Get(j, "allocatedPercentage", v.AllocatedPercentage);
  Get(j, "units", v.Units);
  Get(j, "capacity", v.Capacity);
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
  Get(j, "kubeServerVersion", v.KubeServerVersion);
  GetInt(j, "masterNodeCount", v.MasterNodeCount);
  GetInt(j, "workerNodeCount", v.WorkerNodeCount);
  GetInt(j, "namespacesCount", v.NamespacesCount);
  GetInt(j, "podCount", v.PodCount);
  GetInt(j, "vcpuCount", v.VcpuCount);
  GetInt(j, "physicalMemory", v.PhysicalMemory);
  Get(j, "region", v.Region);
  GetInt(j, "cloudProvider", v.CloudProvider);
  GetRecord(j, "kubernetesProvider", v.KubernetesProvider_);
  GetOptional(j, "lastUpdate", v.LastUpdate);
  GetRecord(j, "clusterCPU", v.CPU);
  GetRecord(j, "clusterMemory", v.Memory);
  GetVector(j, "defaultStorageClasses", v.DefaultStorageClasses);
}

void to_json(Json& j, const ComponentHealth& v) {
  j = {{"name", v.Name}};
  Int(j, "health", v.Health);
  Str(j, "message", v.Message);
}
void from_json(const Json& j, ComponentHealth& v) {
  v = {};
  Get(j, "name", v.Name);
  GetInt(j, "health", v.Health);
  Get(j, "message", v.Message);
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
  Get(j, "message", v.Message);
  GetVector(j, "etcdHealth", v.ETCDHealth);
  GetRecord(j, "schedulerHealth", v.SchedulerHealth);
  GetRecord(j, "controllerManagerHealth", v.ControllerManagerHealth);
  GetOptional(j, "timestamp", v.Timestamp);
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
  Get(j, "type", v.Type);
  Get(j, "status", v.Status);
  Get(j, "severity", v.Severity);
  Get(j, "lastTransitionTime", v.LastTransitionTime);
  Get(j, "reason", v.Reason);
  Get(j, "message", v.Message);
}

void to_json(Json& j, const AgentSpec& v) {
  j = Json::object();
  Strings(j, "extensions", v.Extensions);
  Str(j, "namespace", v.Namespace);
  if (v.Detach) j["detach"] = true;
}
void from_json(const Json& j, AgentSpec& v) {
  v = {};
  GetVector(j, "extensions", v.Extensions);
  Get(j, "namespace", v.Namespace);
  Get(j, "detach", v.Detach);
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
  GetInt(j, "status", v.Status);
  GetInt(j, "health", v.Health);
  Get(j, "deploymentLink", v.DeploymentLink);
  GetRecord(j, "metadata", v.Metadata);
  GetVector(j, "extensions", v.Extensions);
  GetRecord(j, "clusterHealth", v.ClusterHealth);
  if (auto* c = At(j, "conditions"))
    v.Conditions = c->get<std::map<std::string, ApplicationCondition>>();
}

void to_json(Json& j, const Agent& v) {
  j = {{"metadata", v.metadata}, {"spec", v.Spec}, {"status", v.Status}};
}
void from_json(const Json& j, Agent& v) {
  GetMeta(j, v.metadata);
  GetRecord(j, "spec", v.Spec);
  GetRecord(j, "status", v.Status);
}

void to_json(Json& j, const DeploymentStrategy& v) {
  j = {{"type", v.Type}};
  Str(j, "extensionLifecycleOwner", v.ExtensionLifecycleOwner);
  Int(j, "processingTimeout", v.ProcessingTimeout);
  Int(j, "overlapTimePeriod", v.RollbackMonitorPeriod);
}
void from_json(const Json& j, DeploymentStrategy& v) {
  v = {};
  Get(j, "type", v.Type);
  Get(j, "extensionLifecycleOwner", v.ExtensionLifecycleOwner);
  GetInt(j, "processingTimeout", v.ProcessingTimeout);
  GetInt(j, "overlapTimePeriod", v.RollbackMonitorPeriod);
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
  Get(j, "version", v.Version);
  Get(j, "name", v.Name);
  Get(j, "description", v.Description);
  Get(j, "objects", v.Objects);
  GetRecord(j, "deploymentStrategy", v.DeploymentStrategy_);
  Get(j, "imageRegistry", v.ImageRegistry);
}

void to_json(Json& j, const ApplicationStatus& v) {
  j = {{"version", v.Version}};
  if (!v.Conditions.empty()) j["conditions"] = v.Conditions;
}
void from_json(const Json& j, ApplicationStatus& v) {
  v = {};
  Get(j, "version", v.Version);
  GetVector(j, "conditions", v.Conditions);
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
  GetInt(j, "status", v.Status);
  Get(j, "version", v.Version);
  GetInt(j, "state", v.State);
  GetInt(j, "health", v.Health);
  Get(j, "previousVersion", v.PreviousVersion);
  GetRecord(j, "applicationStatus", v.ApplicationStatus_);
}

void to_json(Json& j, const Extension& v) {
  j = {{"metadata", v.metadata}, {"spec", v.Spec}, {"status", v.Status}};
}
void from_json(const Json& j, Extension& v) {
  GetMeta(j, v.metadata);
  GetRecord(j, "spec", v.Spec);
  GetRecord(j, "status", v.Status);
}

void to_json(Json& j, const ExtensionResourceOwner& v) {
  j = {{"spec", Json::object()}, {"status", Json::object()}, {"metadata", v.metadata}};
}
void from_json(const Json& j, ExtensionResourceOwner& v) { GetMeta(j, v.metadata); }

}  // namespace extensions::pkg::apis::clusters::v1alpha1
