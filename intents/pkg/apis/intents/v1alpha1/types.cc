#include "intents/pkg/apis/intents/v1alpha1/types.h"

#include "platform/jsonfield/fields.h"

namespace intents::pkg::apis::intents::v1alpha1 {

namespace {

using platform::jsonfield::GetField;
using platform::jsonfield::GetObjectFields;
using platform::jsonfield::RawField;

void PutIf(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
// Spec and status are written only when they hold something.
void PutRecord(Json& j, const char* key, const Json& v) {
  if (v.is_object() && !v.empty()) j[key] = v;
}
}  // namespace

void to_json(Json& j, const Condition& c) {
  j = Json{{"type", c.type}, {"status", c.status}};
  PutIf(j, "severity", c.severity);
  PutIf(j, "reason", c.reason);
  PutIf(j, "message", c.message);
  PutIf(j, "lastUpdateTime", c.last_update_time);
}
void from_json(const Json& j, Condition& c) {
  c = {};
  GetField(j, "type", c.type);
  GetField(j, "status", c.status);
  GetField(j, "severity", c.severity);
  GetField(j, "reason", c.reason);
  GetField(j, "message", c.message);
  GetField(j, "lastUpdateTime", c.last_update_time);
}

void to_json(Json& j, const SyncConfiguration& o) {
  j = Json::object();
  j["metadata"] = o.metadata;
  Json spec{{"watchResources", o.spec.watch_resources}, {"listResources", o.spec.list_resources}};
  PutIf(spec, "pollInterval", o.spec.poll_interval);
  PutIf(spec, "resyncInterval", o.spec.resync_interval);
  j["spec"] = spec;
}
void from_json(const Json& j, SyncConfigurationSpec& v) {
  v = {};
  GetField(j, "watchResources", v.watch_resources);
  GetField(j, "listResources", v.list_resources);
  GetField(j, "pollInterval", v.poll_interval);
  GetField(j, "resyncInterval", v.resync_interval);
}
void from_json(const Json&, SyncConfigurationStatus& v) { v = {}; }
void from_json(const Json& j, SyncConfiguration& o) {
  GetObjectFields(j, o.metadata, o.spec, o.status);
}

void to_json(Json& j, const DetachConfig& o) {
  j = Json::object();
  j["metadata"] = o.metadata;
  Json spec = Json::object();
  PutIf(spec, "clusterUID", o.spec.cluster_uid);
  if (!o.spec.extensions.empty()) {
    Json exts = Json::array();
    for (const auto& e : o.spec.extensions) {
      Json x = Json::object();
      PutIf(x, "name", e.name);
      if (!e.config.empty()) x["config"] = e.config;
      exts.push_back(x);
    }
    spec["extensions"] = exts;
  }
  PutRecord(j, "spec", spec);
  Json status = Json::object();
  if (!o.status.extension_statuses.empty()) {
    Json sts = Json::array();
    for (const auto& s : o.status.extension_statuses) {
      Json x = Json::object();
      PutIf(x, "name", s.name);
      PutIf(x, "status", s.status);
      PutIf(x, "message", s.message);
      sts.push_back(x);
    }
    status["extensionStatus"] = sts;
  }
  PutRecord(j, "status", status);
}
void from_json(const Json& j, Extension& e) {
  e = {};
  GetField(j, "name", e.name);
  GetField(j, "config", e.config);
}
void from_json(const Json& j, ExtensionStatus& s) {
  s = {};
  GetField(j, "name", s.name);
  GetField(j, "status", s.status);
  GetField(j, "message", s.message);
}
void from_json(const Json& j, DetachConfigSpec& v) {
  v = {};
  GetField(j, "clusterUID", v.cluster_uid);
  GetField(j, "extensions", v.extensions);
}
void from_json(const Json& j, DetachConfigStatus& v) {
  v = {};
  GetField(j, "extensionStatus", v.extension_statuses);
}
void from_json(const Json& j, DetachConfig& o) { GetObjectFields(j, o.metadata, o.spec, o.status); }

void to_json(Json& j, const ManagedSecret& o) {
  j = Json::object();
  j["metadata"] = o.metadata;
  Json spec = Json::object();
  if (!o.spec.secret.is_null()) spec["secret"] = o.spec.secret;
  PutRecord(j, "spec", spec);
  Json status = Json::object();
  PutIf(status, "state", o.status.state);
  if (o.status.observed_generation != 0) {
    status["observed_generation"] = o.status.observed_generation;
  }
  PutRecord(j, "status", status);
}
void from_json(const Json& j, ManagedSecretSpec& v) {
  v = {};
  GetField(j, "secret", v.secret);
}
void from_json(const Json& j, ManagedSecretStatus& v) {
  v = {};
  GetField(j, "state", v.state);
  GetField(j, "observed_generation", v.observed_generation);
}
void from_json(const Json& j, ManagedSecret& o) {
  GetObjectFields(j, o.metadata, o.spec, o.status);
}

void to_json(Json& j, const RemoteResourceAction& o) {
  j = Json::object();
  j["metadata"] = o.metadata;
  Json spec = Json::object();
  PutIf(spec, "type", o.spec.type);
  if (!o.spec.resource.is_null()) spec["resource"] = o.spec.resource;
  if (o.spec.patch)
    spec["patch"] = Json{{"type", o.spec.patch->type}, {"data", o.spec.patch->data}};
  PutRecord(j, "spec", spec);
  Json status = Json::object();
  if (!o.status.conditions.empty()) status["conditions"] = o.status.conditions;
  PutIf(status, "computedState", o.status.computed_state);
  Json result = Json::object();
  if (!o.status.result.error.is_null()) result["error"] = o.status.result.error;
  if (!o.status.result.resource.is_null()) result["resource"] = o.status.result.resource;
  if (!result.empty()) status["result"] = result;
  PutRecord(j, "status", status);
}
void from_json(const Json& j, RemoteResourcePatch& p) {
  p = {};
  GetField(j, "type", p.type);
  GetField(j, "data", p.data);
}
void from_json(const Json& j, RemoteResourceActionSpec& v) {
  v = {};
  GetField(j, "type", v.type);
  GetField(j, "resource", v.resource);
  GetField(j, "patch", v.patch);
}
void from_json(const Json& j, RemoteResourceActionResult& v) {
  v = {};
  GetField(j, "error", v.error);
  GetField(j, "resource", v.resource);
}
void from_json(const Json& j, RemoteResourceActionStatus& v) {
  v = {};
  GetField(j, "conditions", v.conditions);
  GetField(j, "computedState", v.computed_state);
  GetField(j, "result", v.result);
}
void from_json(const Json& j, RemoteResourceAction& o) {
  GetObjectFields(j, o.metadata, o.spec, o.status);
}

platform::Status OpaqueIntent::FromJSON(const Json& j) {
  std::string stated_version = api_version;
  std::string stated_kind = kind;
  auto s = TypedObject::FromJSON(j);
  if (s.ok() && api_version.empty() && kind.empty()) {
    api_version = std::move(stated_version);
    kind = std::move(stated_kind);
  }
  return s;
}
void to_json(Json& j, const OpaqueIntent& o) {
  j = Json::object();
  j["metadata"] = o.metadata;
  if (!o.spec.is_null() && !(o.spec.is_object() && o.spec.empty())) j["spec"] = o.spec;
  if (!o.status.is_null() && !(o.status.is_object() && o.status.empty())) j["status"] = o.status;
}
void from_json(const Json& j, OpaqueIntent& o) {
  GetField(j, "metadata", o.metadata);
  o.spec = RawField(j, "spec");
  o.status = RawField(j, "status");
}

}  // namespace intents::pkg::apis::intents::v1alpha1
