/*
 * Defines how the intent records and kinds are written to and read from JSON. Each record has one
 * generic lambda that names its keys, members and omit rules, and the macro lines below bind that
 * lambda to the record's to_json and from_json. Because one table serves both directions, a key
 * changed here changes for reading and writing alike. OpaqueIntent adds its own FromJSON, which
 * keeps the object's kind.
 */
#include "intents/pkg/apis/intents/v1alpha1/types.h"

#include "platform/jsonfield/field_table.h"

namespace intents::pkg::apis::intents::v1alpha1 {

namespace {

using platform::jsonfield::kOmitEmpty;
using platform::jsonfield::kOmitEmptyObject;
using platform::jsonfield::kOmitNull;

// Each record's fields: its keys, its members and how each is written.

constexpr auto kCondition = [](auto& field, auto& v) {
  // `type` and `status` have no omit rule, so a default Condition is written as
  // {"status":"","type":""}.
  field("type", v.type);
  field("status", v.status);
  field("severity", v.severity, kOmitEmpty);
  field("reason", v.reason, kOmitEmpty);
  field("message", v.message, kOmitEmpty);
  field("lastUpdateTime", v.last_update_time, kOmitEmpty);
};
constexpr auto kSyncConfigurationSpec = [](auto& field, auto& v) {
  // Both lists are written even when empty, as [], which is why the spec of a default
  // SyncConfiguration still appears in its JSON.
  field("watchResources", v.watch_resources);
  field("listResources", v.list_resources);
  field("pollInterval", v.poll_interval, kOmitEmpty);
  field("resyncInterval", v.resync_interval, kOmitEmpty);
};
// No fields: the record is written as an empty object, which kObject then leaves out.
constexpr auto kSyncConfigurationStatus = [](auto&, auto&) {};
constexpr auto kExtension = [](auto& field, auto& v) {
  field("name", v.name, kOmitEmpty);
  field("config", v.config, kOmitEmpty);
};
constexpr auto kExtensionStatus = [](auto& field, auto& v) {
  field("name", v.name, kOmitEmpty);
  field("status", v.status, kOmitEmpty);
  field("message", v.message, kOmitEmpty);
};
constexpr auto kDetachConfigSpec = [](auto& field, auto& v) {
  field("clusterUID", v.cluster_uid, kOmitEmpty);
  field("extensions", v.extensions, kOmitEmpty);
};
constexpr auto kDetachConfigStatus = [](auto& field, auto& v) {
  field("extensionStatus", v.extension_statuses, kOmitEmpty);
};
constexpr auto kManagedSecretSpec = [](auto& field, auto& v) {
  // Omits null alone: an empty object set as the secret is still written as {}.
  field("secret", v.secret, kOmitNull);
};
constexpr auto kManagedSecretStatus = [](auto& field, auto& v) {
  field("state", v.state, kOmitEmpty);
  // The key is spelled with an underscore, unlike its neighbours in other records. A generation of
  // 0 is left out, while -1 is written.
  field("observed_generation", v.observed_generation, kOmitEmpty);
};
constexpr auto kRemoteResourcePatch = [](auto& field, auto& v) {
  // A patch that is present writes both keys, with `data` as null when unset, so a default patch
  // differs from an absent one.
  field("type", v.type);
  field("data", v.data);
};
constexpr auto kRemoteResourceActionSpec = [](auto& field, auto& v) {
  field("type", v.type, kOmitEmpty);
  field("resource", v.resource, kOmitNull);
  field("patch", v.patch, kOmitEmpty);
};
constexpr auto kRemoteResourceActionResult = [](auto& field, auto& v) {
  field("error", v.error, kOmitNull);
  field("resource", v.resource, kOmitNull);
};
constexpr auto kRemoteResourceActionStatus = [](auto& field, auto& v) {
  field("conditions", v.conditions, kOmitEmpty);
  field("computedState", v.computed_state, kOmitEmpty);
  // `result` is a plain member, not an optional, so it is dropped when neither error nor resource
  // wrote anything.
  field("result", v.result, kOmitEmptyObject);
};

// Every kind's object: a spec or status is written only when it holds
// something (a SyncConfiguration's spec always does; its status never).
constexpr auto kObject = [](auto& field, auto& v) {
  field("metadata", v.metadata);
  field("spec", v.spec, kOmitEmptyObject);
  field("status", v.status, kOmitEmptyObject);
};
// The kinds share one table because their members have the same names; the generic lambda is
// instantiated for each type.
constexpr auto kSyncConfiguration = kObject;
constexpr auto kDetachConfig = kObject;
constexpr auto kManagedSecret = kObject;
constexpr auto kRemoteResourceAction = kObject;
constexpr auto kOpaqueIntent = kObject;

}  // namespace

// The records and kinds, each written and read by its table.
PLATFORM_JSONFIELD_RECORD_JSON(Condition, kCondition)
PLATFORM_JSONFIELD_RECORD_JSON(SyncConfigurationSpec, kSyncConfigurationSpec)
PLATFORM_JSONFIELD_RECORD_JSON(SyncConfigurationStatus, kSyncConfigurationStatus)
PLATFORM_JSONFIELD_RECORD_JSON(SyncConfiguration, kSyncConfiguration)
PLATFORM_JSONFIELD_RECORD_JSON(Extension, kExtension)
PLATFORM_JSONFIELD_RECORD_JSON(ExtensionStatus, kExtensionStatus)
PLATFORM_JSONFIELD_RECORD_JSON(DetachConfigSpec, kDetachConfigSpec)
PLATFORM_JSONFIELD_RECORD_JSON(DetachConfigStatus, kDetachConfigStatus)
PLATFORM_JSONFIELD_RECORD_JSON(DetachConfig, kDetachConfig)
PLATFORM_JSONFIELD_RECORD_JSON(ManagedSecretSpec, kManagedSecretSpec)
PLATFORM_JSONFIELD_RECORD_JSON(ManagedSecretStatus, kManagedSecretStatus)
PLATFORM_JSONFIELD_RECORD_JSON(ManagedSecret, kManagedSecret)
PLATFORM_JSONFIELD_RECORD_JSON(RemoteResourcePatch, kRemoteResourcePatch)
PLATFORM_JSONFIELD_RECORD_JSON(RemoteResourceActionSpec, kRemoteResourceActionSpec)
PLATFORM_JSONFIELD_RECORD_JSON(RemoteResourceActionResult, kRemoteResourceActionResult)
PLATFORM_JSONFIELD_RECORD_JSON(RemoteResourceActionStatus, kRemoteResourceActionStatus)
PLATFORM_JSONFIELD_RECORD_JSON(RemoteResourceAction, kRemoteResourceAction)
PLATFORM_JSONFIELD_RECORD_JSON(OpaqueIntent, kOpaqueIntent)

platform::Status OpaqueIntent::FromJSON(const Json& j) {
  // Saved before the base class reads `j`, since that read can leave both members empty when `j`
  // states no kind.
  std::string stated_version = api_version;
  std::string stated_kind = kind;
  auto s = TypedObject::FromJSON(j);
  // Puts the old pair back only if both are empty after a good read. An object made as Setting
  // stays Setting when read from {"spec":{"a":1}}, but becomes Schedule when the JSON says so.
  if (s.ok() && api_version.empty() && kind.empty()) {
    api_version = std::move(stated_version);
    kind = std::move(stated_kind);
  }
  return s;
}
}  // namespace intents::pkg::apis::intents::v1alpha1
