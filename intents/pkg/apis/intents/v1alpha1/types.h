#ifndef INTENTS_PKG_APIS_INTENTS_V1ALPHA1_TYPES_H_
#define INTENTS_PKG_APIS_INTENTS_V1ALPHA1_TYPES_H_

// The custom resource kinds of the intents API group. The four kinds the
// agent's own logic reads are typed field by field; the others, which the
// agent only applies as untyped objects, share one type that keeps their
// spec and status as the JSON they were given, so they round-trip unchanged.
// Each record and kind below has a to_json and a from_json: its JSON form,
// written and read by one table of its fields.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/jsonfield/fields.h"
#include "platform/manager/typed_list.h"
#include "platform/manager/typed_object.h"

namespace intents::pkg::apis::intents::v1alpha1 {

using platform::manager::Json;
using platform::manager::ObjectMeta;

// Condition texts; their values are neither set nor compared here.
using ConditionStatus = std::string;
using ConditionSeverity = std::string;

// A condition of an intent resource's status.
struct Condition {
  std::string type;        // *
  ConditionStatus status;  // *
  ConditionSeverity severity;
  std::string reason;
  std::string message;
  std::string last_update_time;  // RFC 3339
  bool operator==(const Condition&) const = default;
};
void to_json(Json& j, const Condition& c);
void from_json(const Json& j, Condition& c);

// SyncConfiguration: the sync agent's resource lists.
struct SyncConfigurationSpec {
  std::vector<std::string> watch_resources;  // *
  std::vector<std::string> list_resources;   // *
  std::string poll_interval;                 // duration text
  std::string resync_interval;
  bool operator==(const SyncConfigurationSpec&) const = default;
};
struct SyncConfigurationStatus {
  bool operator==(const SyncConfigurationStatus&) const = default;
};
void to_json(Json& j, const SyncConfigurationSpec& v);
void from_json(const Json& j, SyncConfigurationSpec& v);
void to_json(Json& j, const SyncConfigurationStatus& v);
void from_json(const Json& j, SyncConfigurationStatus& v);
struct SyncConfiguration : platform::manager::TypedObject<SyncConfiguration> {
  ObjectMeta metadata;
  SyncConfigurationSpec spec;
  SyncConfigurationStatus status;
};
void to_json(Json& j, const SyncConfiguration& o);
void from_json(const Json& j, SyncConfiguration& o);
using SyncConfigurationList = platform::manager::TypedList<SyncConfiguration>;

// DetachConfig: the detach of a cluster.
using DetachStatus = std::string;
inline const DetachStatus kDetachUnspecified = "Unspecified";
inline const DetachStatus kDetachPending = "Pending";
inline const DetachStatus kDetachSucceeded = "Succeeded";
inline const DetachStatus kDetachFailed = "Failed";

struct Extension {
  std::string name;
  std::map<std::string, std::string> config;
  bool operator==(const Extension&) const = default;
};
struct ExtensionStatus {
  std::string name;
  DetachStatus status;
  std::string message;
  bool operator==(const ExtensionStatus&) const = default;
};
void to_json(Json& j, const Extension& v);
void from_json(const Json& j, Extension& v);
void to_json(Json& j, const ExtensionStatus& v);
void from_json(const Json& j, ExtensionStatus& v);
struct DetachConfigSpec {
  std::string cluster_uid;
  std::vector<Extension> extensions;
  bool operator==(const DetachConfigSpec&) const = default;
};
struct DetachConfigStatus {
  std::vector<ExtensionStatus> extension_statuses;
  bool operator==(const DetachConfigStatus&) const = default;
};
void to_json(Json& j, const DetachConfigSpec& v);
void from_json(const Json& j, DetachConfigSpec& v);
void to_json(Json& j, const DetachConfigStatus& v);
void from_json(const Json& j, DetachConfigStatus& v);
struct DetachConfig : platform::manager::TypedObject<DetachConfig> {
  ObjectMeta metadata;
  DetachConfigSpec spec;
  DetachConfigStatus status;
};
void to_json(Json& j, const DetachConfig& o);
void from_json(const Json& j, DetachConfig& o);
using DetachConfigList = platform::manager::TypedList<DetachConfig>;

// ManagedSecret: a secret kept in the cluster.
struct ManagedSecretSpec {
  // A complete Kubernetes Secret; null when absent.
  Json secret;
  bool operator==(const ManagedSecretSpec&) const = default;
};
using ManagedSecretState = std::string;
struct ManagedSecretStatus {
  ManagedSecretState state;
  int64_t observed_generation = 0;
  bool operator==(const ManagedSecretStatus&) const = default;
};
void to_json(Json& j, const ManagedSecretSpec& v);
void from_json(const Json& j, ManagedSecretSpec& v);
void to_json(Json& j, const ManagedSecretStatus& v);
void from_json(const Json& j, ManagedSecretStatus& v);
struct ManagedSecret : platform::manager::TypedObject<ManagedSecret> {
  ObjectMeta metadata;
  ManagedSecretSpec spec;
  ManagedSecretStatus status;
};
void to_json(Json& j, const ManagedSecret& o);
void from_json(const Json& j, ManagedSecret& o);
using ManagedSecretList = platform::manager::TypedList<ManagedSecret>;

// RemoteResourceAction: a one-shot action on a cluster object.
struct RemoteResourcePatch {
  std::string type;  // * a patch content type
  Json data;         // * raw JSON
  bool operator==(const RemoteResourcePatch&) const = default;
};
// Get, Create, Update, Patch, Delete or GetSvcAccToken.
using RemoteResourceActionType = std::string;
using RemoteResourceActionState = std::string;
void to_json(Json& j, const RemoteResourcePatch& v);
void from_json(const Json& j, RemoteResourcePatch& v);
struct RemoteResourceActionSpec {
  RemoteResourceActionType type;
  Json resource;  // raw JSON; null when absent
  std::optional<RemoteResourcePatch> patch;
  bool operator==(const RemoteResourceActionSpec&) const = default;
};
struct RemoteResourceActionResult {
  // A Kubernetes Status object; null when absent.
  Json error;
  Json resource;
  bool operator==(const RemoteResourceActionResult&) const = default;
};
struct RemoteResourceActionStatus {
  std::vector<Condition> conditions;
  RemoteResourceActionState computed_state;
  RemoteResourceActionResult result;
  bool operator==(const RemoteResourceActionStatus&) const = default;
};
void to_json(Json& j, const RemoteResourceActionSpec& v);
void from_json(const Json& j, RemoteResourceActionSpec& v);
void to_json(Json& j, const RemoteResourceActionResult& v);
void from_json(const Json& j, RemoteResourceActionResult& v);
void to_json(Json& j, const RemoteResourceActionStatus& v);
void from_json(const Json& j, RemoteResourceActionStatus& v);
inline const RemoteResourceActionState kRemoteResourceActionProcessed = "Processed";
struct RemoteResourceAction : platform::manager::TypedObject<RemoteResourceAction> {
  ObjectMeta metadata;
  RemoteResourceActionSpec spec;
  RemoteResourceActionStatus status;
};
void to_json(Json& j, const RemoteResourceAction& o);
void from_json(const Json& j, RemoteResourceAction& o);
using RemoteResourceActionList = platform::manager::TypedList<RemoteResourceAction>;

// Every kind the agent applies without reading it, as one type: an object
// carries its kind at run time (the scheme registers the type for each such
// kind with KindFrom::kObject) and keeps spec and status as given (omitted
// when absent or empty).
struct OpaqueIntent : platform::manager::TypedObject<OpaqueIntent> {
  ObjectMeta metadata;
  Json spec;
  Json status;
  // Reads `j`; the kind stays as it was when `j` states none, so that the
  // object still knows which kind it is.
  platform::Status FromJSON(const Json& j) override;
};
void to_json(Json& j, const OpaqueIntent& o);
void from_json(const Json& j, OpaqueIntent& o);
using OpaqueIntentList = platform::manager::TypedList<OpaqueIntent>;

}  // namespace intents::pkg::apis::intents::v1alpha1

#endif  // INTENTS_PKG_APIS_INTENTS_V1ALPHA1_TYPES_H_
