#include "agent/pkg/cluster-health-extension/types/types.h"

#include <cstdarg>
#include <cstdio>

#include "platform/jsonfield/fields.h"

namespace agent::pkg::cluster_health_extension::types {

using platform::jsonfield::GetField;

std::string String(CloudProvider p) {
  switch (p) {
    case UNKNOWN:
      return "UNKNOWN";
    case NONE:
      return "NONE";
    case AWS:
      return "AWS";
    case GCP:
      return "GCP";
    case AZURE:
      return "AZURE";
    case OSTREL:
      return "OSTREL";
    case OPENSHIFT:
      return "OPENSHIFT";
  }
  return std::to_string(static_cast<int32_t>(p));
}

CloudProvider GetCustomCloudProvider(int32_t v) {
  if (v >= 1 && v <= 6) return static_cast<CloudProvider>(v);
  return UNKNOWN;
}

std::string Sprintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, args);
    out.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

void from_json(const Json& j, ComponentCondition& v) {
  v = {};
  GetField(j, "type", v.Type);
  GetField(j, "status", v.Status);
  GetField(j, "message", v.Message);
  GetField(j, "error", v.Error);
}

void to_json(Json& j, const ComponentCondition& v) {
  j = Json::object();
  j["type"] = v.Type;
  j["status"] = v.Status;
  if (!v.Message.empty()) j["message"] = v.Message;
  if (!v.Error.empty()) j["error"] = v.Error;
}

void from_json(const Json& j, ComponentStatus& v) {
  v = {};
  GetField(j, "apiVersion", v.APIVersion);
  GetField(j, "kind", v.Kind);
  GetField(j, "metadata", v.Metadata);
  GetField(j, "conditions", v.Conditions);
}

void to_json(Json& j, const ComponentStatus& v) {
  j = Json::object();
  if (!v.APIVersion.empty()) j["apiVersion"] = v.APIVersion;
  if (!v.Kind.empty()) j["kind"] = v.Kind;
  j["metadata"] = v.Metadata;
  if (!v.Conditions.empty()) j["conditions"] = v.Conditions;
}

void Output::Clear() {
  Nodes.clear();
  Namespaces.clear();
  ComponentStatusList.reset();
  Workloads.clear();
  KubeServerVersion.clear();
}

uint64_t NowUnix() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace agent::pkg::cluster_health_extension::types
