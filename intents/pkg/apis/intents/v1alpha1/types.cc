#include "intents/pkg/apis/intents/v1alpha1/types.h"

namespace intents::pkg::apis::intents::v1alpha1 {

namespace {

void PutIf(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
std::string Str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
Json Raw(const Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? Json() : *it;
}
// Spec and status are written only when they hold something.
void PutRecord(Json& j, const char* key, const Json& v) {
  if (v.is_object() && !v.empty()) j[key] = v;
}
Json Object(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : Json::object();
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
  c.type = Str(j, "type");
  c.status = Str(j, "status");
  c.severity = Str(j, "severity");
  c.reason = Str(j, "reason");
  c.message = Str(j, "message");
  c.last_update_time = Str(j, "lastUpdateTime");
}

void to_json(Json& j, const SyncConfiguration& o) {
  j = Json::object();
  j["metadata"] = o.metadata;
  Json spec{{"watchResources", o.spec.watch_resources}, {"listResources", o.spec.list_resources}};
  PutIf(spec, "pollInterval", o.spec.poll_interval);
  PutIf(spec, "resyncInterval", o.spec.resync_interval);
  j["spec"] = spec;
}
void from_json(const Json& j, SyncConfiguration& o) {
  if (auto it = j.find("metadata"); it != j.end()) o.metadata = it->get<ObjectMeta>();
  Json spec = Object(j, "spec");
  o.spec.watch_resources = spec.value("watchResources", std::vector<std::string>{});
  o.spec.list_resources = spec.value("listResources", std::vector<std::string>{});
  o.spec.poll_interval = Str(spec, "pollInterval");
  o.spec.resync_interval = Str(spec, "resyncInterval");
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
void from_json(const Json& j, DetachConfig& o) {
  if (auto it = j.find("metadata"); it != j.end()) o.metadata = it->get<ObjectMeta>();
  Json spec = Object(j, "spec");
  o.spec.cluster_uid = Str(spec, "clusterUID");
  o.spec.extensions.clear();
  if (auto it = spec.find("extensions"); it != spec.end() && it->is_array()) {
    for (const auto& x : *it) {
      o.spec.extensions.push_back(
          {Str(x, "name"), x.value("config", std::map<std::string, std::string>{})});
    }
  }
  Json status = Object(j, "status");
  o.status.extension_statuses.clear();
  if (auto it = status.find("extensionStatus"); it != status.end() && it->is_array()) {
    for (const auto& x : *it) {
      o.status.extension_statuses.push_back({Str(x, "name"), Str(x, "status"), Str(x, "message")});
    }
  }
}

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
void from_json(const Json& j, ManagedSecret& o) {
  if (auto it = j.find("metadata"); it != j.end()) o.metadata = it->get<ObjectMeta>();
  o.spec.secret = Raw(Object(j, "spec"), "secret");
  Json status = Object(j, "status");
  o.status.state = Str(status, "state");
  o.status.observed_generation = status.value("observed_generation", int64_t{0});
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
void from_json(const Json& j, RemoteResourceAction& o) {
  if (auto it = j.find("metadata"); it != j.end()) o.metadata = it->get<ObjectMeta>();
  Json spec = Object(j, "spec");
  o.spec.type = Str(spec, "type");
  o.spec.resource = Raw(spec, "resource");
  o.spec.patch.reset();
  if (auto it = spec.find("patch"); it != spec.end() && it->is_object()) {
    o.spec.patch = RemoteResourcePatch{Str(*it, "type"), Raw(*it, "data")};
  }
  Json status = Object(j, "status");
  o.status.conditions = status.value("conditions", std::vector<Condition>{});
  o.status.computed_state = Str(status, "computedState");
  Json result = Object(status, "result");
  o.status.result.error = Raw(result, "error");
  o.status.result.resource = Raw(result, "resource");
}

}  // namespace intents::pkg::apis::intents::v1alpha1
