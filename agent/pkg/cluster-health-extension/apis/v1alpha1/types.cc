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
  j = {{"nodeName", v.node},
       {"rid", v.rid},
       {"timestamp", v.timestamp},
       {"role", v.role},
       {"kubeletVersion", v.kubelet_version},
       {"nodeCPU",
        {{"cpuRequest", Q(v.cpu.requests)},
         {"cpuLimits", Q(v.cpu.limits)},
         {"cpuAllocatable", Q(v.cpu.allocatable)},
         {"cpuCapacity", Q(v.cpu.capacity)}}},
       {"nodeMemory",
        {{"memoryRequest", Q(v.memory.requests)},
         {"memoryLimits", Q(v.memory.limits)},
         {"memoryAllocatable", Q(v.memory.allocatable)},
         {"memoryCapacity", Q(v.memory.capacity)}}},
       {"numberOfPods", v.num_pods},
       {"totalNumberOfPods", v.total_num_pods},
       {"health", v.health},
       {"message", v.message},
       {"error", v.error}};
}
void from_json(const Json& j, AggregatedNodeStatus& v) {
  v = {};
  GetField(j, "nodeName", v.node);
  GetField(j, "rid", v.rid);
  GetField(j, "timestamp", v.timestamp);
  GetField(j, "role", v.role);
  GetField(j, "kubeletVersion", v.kubelet_version);
  Json cpu, mem;
  GetField(j, "nodeCPU", cpu);
  GetField(j, "nodeMemory", mem);
  if (cpu.is_object()) {
    GetQuantity(cpu, "cpuRequest", v.cpu.requests);
    GetQuantity(cpu, "cpuLimits", v.cpu.limits);
    GetQuantity(cpu, "cpuAllocatable", v.cpu.allocatable);
    GetQuantity(cpu, "cpuCapacity", v.cpu.capacity);
  }
  if (mem.is_object()) {
    GetQuantity(mem, "memoryRequest", v.memory.requests);
    GetQuantity(mem, "memoryLimits", v.memory.limits);
    GetQuantity(mem, "memoryAllocatable", v.memory.allocatable);
    GetQuantity(mem, "memoryCapacity", v.memory.capacity);
  }
  GetField(j, "numberOfPods", v.num_pods);
  GetField(j, "totalNumberOfPods", v.total_num_pods);
  GetField(j, "health", v.health);
  GetField(j, "message", v.message);
  GetField(j, "error", v.error);
}

void to_json(Json& j, const AggregatedComponentStatusStatus& v) {
  j = {{"type", v.type},           {"status", v.status}, {"message", v.message}, {"error", v.error},
       {"timestamp", v.timestamp}, {"name", v.name},     {"rid", v.rid}};
}
void from_json(const Json& j, AggregatedComponentStatusStatus& v) {
  v = {};
  GetField(j, "type", v.type);
  GetField(j, "status", v.status);
  GetField(j, "message", v.message);
  GetField(j, "error", v.error);
  GetField(j, "timestamp", v.timestamp);
  GetField(j, "name", v.name);
  GetField(j, "rid", v.rid);
}

void to_json(Json& j, const AggregatedClusterStatus& v) {
  j = {{"rid", v.rid},
       {"clusterCPU",
        {{"cpuRequest", Q(v.cpu.requests)},
         {"cpuAllocatable", Q(v.cpu.allocatable)},
         {"cpuCapacity", Q(v.cpu.capacity)}}},
       {"clusterMemory",
        {{"memoryRequest", Q(v.memory.requests)},
         {"memoryAllocatable", Q(v.memory.allocatable)},
         {"memoryCapacity", Q(v.memory.capacity)}}},
       {"numberOfNodes", v.num_nodes},
       {"numberOfPods", v.num_pods},
       {"totalNumberOfPods", v.total_num_pods},
       {"timestamp", v.timestamp},
       {"message", v.message},
       {"error", v.error}};
  if (!v.health.empty()) j["overallHealth"] = v.health;
}
void from_json(const Json& j, AggregatedClusterStatus& v) {
  v = {};
  GetField(j, "rid", v.rid);
  Json cpu, mem;
  GetField(j, "clusterCPU", cpu);
  GetField(j, "clusterMemory", mem);
  if (cpu.is_object()) {
    GetQuantity(cpu, "cpuRequest", v.cpu.requests);
    GetQuantity(cpu, "cpuAllocatable", v.cpu.allocatable);
    GetQuantity(cpu, "cpuCapacity", v.cpu.capacity);
  }
  if (mem.is_object()) {
    GetQuantity(mem, "memoryRequest", v.memory.requests);
    GetQuantity(mem, "memoryAllocatable", v.memory.allocatable);
    GetQuantity(mem, "memoryCapacity", v.memory.capacity);
  }
  GetField(j, "numberOfNodes", v.num_nodes);
  GetField(j, "numberOfPods", v.num_pods);
  GetField(j, "totalNumberOfPods", v.total_num_pods);
  GetField(j, "timestamp", v.timestamp);
  GetField(j, "overallHealth", v.health);
  GetField(j, "message", v.message);
  GetField(j, "error", v.error);
}

namespace {
Json CPUReqLim(const RequestsLimitsCPU& c) {
  return {{"cpuRequests", Q(c.requests)}, {"cpuLimits", Q(c.limits)}};
}
Json MemReqLim(const RequestsLimitsMemory& m) {
  return {{"memoryRequests", Q(m.requests)}, {"memoryLimits", Q(m.limits)}};
}
void ReadReqLim(const Json& j, const char* cpu_key, const char* mem_key, RequestsLimitsCPU& c,
                RequestsLimitsMemory& m) {
  Json cpu, mem;
  GetField(j, cpu_key, cpu);
  GetField(j, mem_key, mem);
  if (cpu.is_object()) {
    GetQuantity(cpu, "cpuRequests", c.requests);
    GetQuantity(cpu, "cpuLimits", c.limits);
  }
  if (mem.is_object()) {
    GetQuantity(mem, "memoryRequests", m.requests);
    GetQuantity(mem, "memoryLimits", m.limits);
  }
}
}  // namespace

void to_json(Json& j, const AggregatedNamespaceStatus& v) {
  j = {{"rid", v.rid},
       {"name", v.name},
       {"timestamp", v.timestamp},
       {"namespaceCPU", CPUReqLim(v.cpu)},
       {"namespaceMemory", MemReqLim(v.memory)},
       {"numberOfPods", v.num_pods},
       {"message", v.message},
       {"error", v.error}};
}
void from_json(const Json& j, AggregatedNamespaceStatus& v) {
  v = {};
  GetField(j, "rid", v.rid);
  GetField(j, "name", v.name);
  GetField(j, "timestamp", v.timestamp);
  ReadReqLim(j, "namespaceCPU", "namespaceMemory", v.cpu, v.memory);
  GetField(j, "numberOfPods", v.num_pods);
  GetField(j, "message", v.message);
  GetField(j, "error", v.error);
}

void to_json(Json& j, const AggregatedWorkloadStatus& v) {
  j = {{"rid", v.rid},
       {"kind", v.kind},
       {"namespace", v.namespace_},
       {"resourceName", v.resource_name},
       {"timestamp", v.timestamp},
       {"workloadCPU", CPUReqLim(v.cpu)},
       {"workloadMemory", MemReqLim(v.memory)},
       {"numberOfPods", v.num_pods},
       {"message", v.message},
       {"error", v.error}};
}
void from_json(const Json& j, AggregatedWorkloadStatus& v) {
  v = {};
  GetField(j, "rid", v.rid);
  GetField(j, "kind", v.kind);
  GetField(j, "namespace", v.namespace_);
  GetField(j, "resourceName", v.resource_name);
  GetField(j, "timestamp", v.timestamp);
  ReadReqLim(j, "workloadCPU", "workloadMemory", v.cpu, v.memory);
  GetField(j, "numberOfPods", v.num_pods);
  GetField(j, "message", v.message);
  GetField(j, "error", v.error);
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
