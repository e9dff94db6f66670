#include "agent/pkg/cluster-health-extension/types/types.h"

#include "platform/jsonfield/fields.h"

namespace agent::pkg::cluster_health_extension::types {

using platform::jsonfield::GetField;

std::string String(CloudProvider p) {
  switch (p) {
    case kUnknown:
      return "UNKNOWN";
    case kNone:
      return "NONE";
    case kAws:
      return "AWS";
    case kGcp:
      return "GCP";
    case kAzure:
      return "AZURE";
    case kOstrel:
      return "OSTREL";
    case kOpenshift:
      return "OPENSHIFT";
  }
  return std::to_string(static_cast<int32_t>(p));
}

CloudProvider GetCustomCloudProvider(int32_t v) {
  if (v >= 1 && v <= 6) return static_cast<CloudProvider>(v);
  return kUnknown;
}

void from_json(const Json& j, ComponentCondition& v) {
  v = {};
  GetField(j, "type", v.type);
  GetField(j, "status", v.status);
  GetField(j, "message", v.message);
  GetField(j, "error", v.error);
}

void to_json(Json& j, const ComponentCondition& v) {
  j = Json::object();
  j["type"] = v.type;
  j["status"] = v.status;
  if (!v.message.empty()) j["message"] = v.message;
  if (!v.error.empty()) j["error"] = v.error;
}

void from_json(const Json& j, ComponentStatus& v) {
  v = {};
  GetField(j, "apiVersion", v.api_version);
  GetField(j, "kind", v.kind);
  GetField(j, "metadata", v.metadata);
  GetField(j, "conditions", v.conditions);
}

void to_json(Json& j, const ComponentStatus& v) {
  j = Json::object();
  if (!v.api_version.empty()) j["apiVersion"] = v.api_version;
  if (!v.kind.empty()) j["kind"] = v.kind;
  j["metadata"] = v.metadata;
  if (!v.conditions.empty()) j["conditions"] = v.conditions;
}

void Output::Clear() {
  nodes.clear();
  namespaces.clear();
  component_status_list.reset();
  workloads.clear();
  kube_server_version.clear();
}

uint64_t NowUnix() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace agent::pkg::cluster_health_extension::types
