/*
 * Maps cloud provider numbers to enum values and text, ties the component status records to their
 * JSON keys, and empties the source stage's output record. The two field tables name the JSON keys
 * used for both reading and writing, so a key changed there changes in both directions.
 */
#include "agent/pkg/cluster-health-extension/types/types.h"

#include "platform/jsonfield/field_table.h"

namespace agent::pkg::cluster_health_extension::types {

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
  // Reached by a value without an enumerator, so a cast 9 gives "9".
  return std::to_string(static_cast<int32_t>(p));
}

CloudProvider GetCustomCloudProvider(int32_t v) {
  // The range check keeps the cast on named values: 6 gives kOpenshift, while 0, 7 and -1 give
  // kUnknown.
  if (v >= 1 && v <= 6) return static_cast<CloudProvider>(v);
  return kUnknown;
}

namespace {

using platform::jsonfield::kOmitEmpty;

constexpr auto kComponentCondition = [](auto& field, auto& v) {
  // Type and status lack kOmitEmpty, so an empty condition is still written as
  // {"status":"","type":""}.
  field("type", v.type);
  field("status", v.status);
  field("message", v.message, kOmitEmpty);
  field("error", v.error, kOmitEmpty);
};
constexpr auto kComponentStatus = [](auto& field, auto& v) {
  field("apiVersion", v.api_version, kOmitEmpty);
  field("kind", v.kind, kOmitEmpty);
  field("metadata", v.metadata);
  field("conditions", v.conditions, kOmitEmpty);
};

}  // namespace

PLATFORM_JSONFIELD_RECORD_JSON(ComponentCondition, kComponentCondition)
PLATFORM_JSONFIELD_RECORD_JSON(ComponentStatus, kComponentStatus)

void Output::Clear() {
  nodes.clear();
  namespaces.clear();
  // Back to no value at all, which differs from a present source with an empty list.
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
