#include "agent/pkg/cluster-health-extension/apis/v1alpha1/types.h"

#include "platform/jsonfield/fields.h"

namespace agent::pkg::cluster_health_extension::apis::v1alpha1 {
namespace {

using platform::jsonfield::FieldError;
using platform::jsonfield::GetField;

// A quantity in its canonical text form.
Json Q(const Quantity& q) { return q.String(); }

void GetQuantity(const Json& j, std::string_view key, Quantity& out) {
  std::string text;
  GetField(j, key, text);
  if (text.empty()) return;
  auto q = Quantity::Parse(text);
  if (!q.ok()) throw FieldError(std::string(key), q.status().message());
  out = *q;
}

// Kubernetes writes the metadata of a typed object with a null creation
// time when it has none.
Json Meta(const ObjectMeta& m) {
  Json j = m;
  if (!j.contains("creationTimestamp")) j["creationTimestamp"] = nullptr;
  return j;
}

template <typename K>
Json Object(const K& v) {
  return {{"metadata", Meta(v.metadata)}, {"spec", Json::object()}, {"status", v.Status}};
}

template <typename K>
void ReadObject(const Json& j, K& v) {
  v.metadata = {};
  v.Status = {};
  GetField(j, "metadata", v.metadata);
  GetField(j, "status", v.Status);
}

}  // namespace

void to_json(Json& j, const AggregatedNodeStatus& v) {
  j = {{"nodeName", v.Node},
       {"rid", v.RID},
       {"timestamp", v.Timestamp},
       {"role", v.Role},
       {"kubeletVersion", v.KubeletVersion},
       {"nodeCPU",
        {{"cpuRequest", Q(v.CPU.Requests)},
         {"cpuLimits", Q(v.CPU.Limits)},
         {"cpuAllocatable", Q(v.CPU.Allocatable)},
         {"cpuCapacity", Q(v.CPU.Capacity)}}},
       {"nodeMemory",
        {{"memoryRequest", Q(v.Memory.Requests)},
         {"memoryLimits", Q(v.Memory.Limits)},
         {"memoryAllocatable", Q(v.Memory.Allocatable)},
         {"memoryCapacity", Q(v.Memory.Capacity)}}},
       {"numberOfPods", v.NumPods},
       {"totalNumberOfPods", v.TotalNumPods},
       {"health", v.Health_},
       {"message", v.Message},
       {"error", v.Error}};
}
void from_json(const Json& j, AggregatedNodeStatus& v) {
  v = {};
  GetField(j, "nodeName", v.Node);
  GetField(j, "rid", v.RID);
  GetField(j, "timestamp", v.Timestamp);
  GetField(j, "role", v.Role);
  GetField(j, "kubeletVersion", v.KubeletVersion);
  Json cpu, mem;
  GetField(j, "nodeCPU", cpu);
  GetField(j, "nodeMemory", mem);
  if (cpu.is_object()) {
    GetQuantity(cpu, "cpuRequest", v.CPU.Requests);
    GetQuantity(cpu, "cpuLimits", v.CPU.Limits);
    GetQuantity(cpu, "cpuAllocatable", v.CPU.Allocatable);
    GetQuantity(cpu, "cpuCapacity", v.CPU.Capacity);
  }
  if (mem.is_object()) {
    GetQuantity(mem, "memoryRequest", v.Memory.Requests);
    GetQuantity(mem, "memoryLimits", v.Memory.Limits);
    GetQuantity(mem, "memoryAllocatable", v.Memory.Allocatable);
    GetQuantity(mem, "memoryCapacity", v.Memory.Capacity);
  }
  GetField(j, "numberOfPods", v.NumPods);
  GetField(j, "totalNumberOfPods", v.TotalNumPods);
  GetField(j, "health", v.Health_);
  GetField(j, "message", v.Message);
  GetField(j, "error", v.Error);
}

void to_json(Json& j, const AggregatedComponentStatusStatus& v) {
  j = {{"type", v.Type},           {"status", v.Status}, {"message", v.Message}, {"error", v.Error},
       {"timestamp", v.Timestamp}, {"name", v.Name},     {"rid", v.RID}};
}
void from_json(const Json& j, AggregatedComponentStatusStatus& v) {
  v = {};
  GetField(j, "type", v.Type);
  GetField(j, "status", v.Status);
  GetField(j, "message", v.Message);
  GetField(j, "error", v.Error);
  GetField(j, "timestamp", v.Timestamp);
  GetField(j, "name", v.Name);
  GetField(j, "rid", v.RID);
}

void to_json(Json& j, const AggregatedClusterStatus& v) {
  j = {{"rid", v.RID},
       {"clusterCPU",
        {{"cpuRequest", Q(v.CPU.Requests)},
         {"cpuAllocatable", Q(v.CPU.Allocatable)},
         {"cpuCapacity", Q(v.CPU.Capacity)}}},
       {"clusterMemory",
        {{"memoryRequest", Q(v.Memory.Requests)},
         {"memoryAllocatable", Q(v.Memory.Allocatable)},
         {"memoryCapacity", Q(v.Memory.Capacity)}}},
       {"numberOfNodes", v.NumNodes},
       {"numberOfPods", v.NumPods},
       {"totalNumberOfPods", v.TotalNumPods},
       {"timestamp", v.Timestamp},
       {"message", v.Message},
       {"error", v.Error}};
  if (!v.Health_.empty()) j["overallHealth"] = v.Health_;
}
void from_json(const Json& j, AggregatedClusterStatus& v) {
  v = {};
  GetField(j, "rid", v.RID);
  Json cpu, mem;
  GetField(j, "clusterCPU", cpu);
  GetField(j, "clusterMemory", mem);
  if (cpu.is_object()) {
    GetQuantity(cpu, "cpuRequest", v.CPU.Requests);
    GetQuantity(cpu, "cpuAllocatable", v.CPU.Allocatable);
    GetQuantity(cpu, "cpuCapacity", v.CPU.Capacity);
  }
  if (mem.is_object()) {
    GetQuantity(mem, "memoryRequest", v.Memory.Requests);
    GetQuantity(mem, "memoryAllocatable", v.Memory.Allocatable);
    GetQuantity(mem, "memoryCapacity", v.Memory.Capacity);
  }
  GetField(j, "numberOfNodes", v.NumNodes);
  GetField(j, "numberOfPods", v.NumPods);
  GetField(j, "totalNumberOfPods", v.TotalNumPods);
  GetField(j, "timestamp", v.Timestamp);
  GetField(j, "overallHealth", v.Health_);
  GetField(j, "message", v.Message);
  GetField(j, "error", v.Error);
}

namespace {
Json CPUReqLim(const RequestsLimitsCPU& c) {
  return {{"cpuRequests", Q(c.Requests)}, {"cpuLimits", Q(c.Limits)}};
}
Json MemReqLim(const RequestsLimitsMemory& m) {
  return {{"memoryRequests", Q(m.Requests)}, {"memoryLimits", Q(m.Limits)}};
}
void ReadReqLim(const Json& j, const char* cpu_key, const char* mem_key, RequestsLimitsCPU& c,
                RequestsLimitsMemory& m) {
  Json cpu, mem;
  GetField(j, cpu_key, cpu);
  GetField(j, mem_key, mem);
  if (cpu.is_object()) {
    GetQuantity(cpu, "cpuRequests", c.Requests);
    GetQuantity(cpu, "cpuLimits", c.Limits);
  }
  if (mem.is_object()) {
    GetQuantity(mem, "memoryRequests", m.Requests);
    GetQuantity(mem, "memoryLimits", m.Limits);
  }
}
}  // namespace

void to_json(Json& j, const AggregatedNamespaceStatus& v) {
  j = {{"rid", v.RID},
       {"name", v.Name},
       {"timestamp", v.Timestamp},
       {"namespaceCPU", CPUReqLim(v.CPU)},
       {"namespaceMemory", MemReqLim(v.Memory)},
       {"numberOfPods", v.NumPods},
       {"message", v.Message},
       {"error", v.Error}};
}
void from_json(const Json& j, AggregatedNamespaceStatus& v) {
  v = {};
  GetField(j, "rid", v.RID);
  GetField(j, "name", v.Name);
  GetField(j, "timestamp", v.Timestamp);
  ReadReqLim(j, "namespaceCPU", "namespaceMemory", v.CPU, v.Memory);
  GetField(j, "numberOfPods", v.NumPods);
  GetField(j, "message", v.Message);
  GetField(j, "error", v.Error);
}

void to_json(Json& j, const AggregatedWorkloadStatus& v) {
  j = {{"rid", v.RID},
       {"kind", v.Kind},
       {"namespace", v.Namespace},
       {"resourceName", v.ResourceName},
       {"timestamp", v.Timestamp},
       {"workloadCPU", CPUReqLim(v.CPU)},
       {"workloadMemory", MemReqLim(v.Memory)},
       {"numberOfPods", v.NumPods},
       {"message", v.Message},
       {"error", v.Error}};
}
void from_json(const Json& j, AggregatedWorkloadStatus& v) {
  v = {};
  GetField(j, "rid", v.RID);
  GetField(j, "kind", v.Kind);
  GetField(j, "namespace", v.Namespace);
  GetField(j, "resourceName", v.ResourceName);
  GetField(j, "timestamp", v.Timestamp);
  ReadReqLim(j, "workloadCPU", "workloadMemory", v.CPU, v.Memory);
  GetField(j, "numberOfPods", v.NumPods);
  GetField(j, "message", v.Message);
  GetField(j, "error", v.Error);
}

void to_json(Json& j, const AggregatedNode& v) { j = Object(v); }
void from_json(const Json& j, AggregatedNode& v) { ReadObject(j, v); }
void to_json(Json& j, const AggregatedComponentStatus& v) { j = Object(v); }
void from_json(const Json& j, AggregatedComponentStatus& v) { ReadObject(j, v); }
void to_json(Json& j, const AggregatedCluster& v) { j = Object(v); }
void from_json(const Json& j, AggregatedCluster& v) { ReadObject(j, v); }
void to_json(Json& j, const AggregatedNamespace& v) { j = Object(v); }
void from_json(const Json& j, AggregatedNamespace& v) { ReadObject(j, v); }
void to_json(Json& j, const AggregatedWorkload& v) { j = Object(v); }
void from_json(const Json& j, AggregatedWorkload& v) { ReadObject(j, v); }

}  // namespace agent::pkg::cluster_health_extension::apis::v1alpha1
