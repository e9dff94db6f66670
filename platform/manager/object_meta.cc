/*
 * Converts the metadata of objects and of lists to and from JSON. Reading is lenient: a missing
 * field or one of the wrong type keeps its default and raises no error. Keys of an object's
 * metadata that have no member of their own are collected in extra, and writing starts from extra,
 * so they survive a read followed by a write. List metadata has no such store and drops them.
 */
#include "platform/manager/object_meta.h"

namespace platform::manager {
namespace {

// Empty means unset, so the key is left out and not written as "".
void PutString(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

std::string GetString(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

kube::StringMap GetMap(const Json& j, const char* key) {
  kube::StringMap out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) {
    // Skips single entries that are not strings: {"a":"x","b":3} gives only a.
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

}  // namespace

void to_json(Json& j, const ObjectMeta& m) {
  // extra goes in first so that the named members set below win over an equal key in it.
  j = m.extra.is_object() ? m.extra : Json::object();
  PutString(j, "name", m.name);
  PutString(j, "generateName", m.generate_name);
  PutString(j, "namespace", m.namespace_);
  PutString(j, "uid", m.uid);
  PutString(j, "resourceVersion", m.resource_version);
  // 0 stands for unset here, so a generation of 0 is not written.
  if (m.generation != 0) j["generation"] = m.generation;
  PutString(j, "creationTimestamp", m.creation_timestamp);
  PutString(j, "deletionTimestamp", m.deletion_timestamp);
  if (!m.labels.empty()) j["labels"] = m.labels;
  if (!m.annotations.empty()) j["annotations"] = m.annotations;
  if (m.owner_references.is_array() && !m.owner_references.empty()) {
    j["ownerReferences"] = m.owner_references;
  }
  if (!m.finalizers.empty()) j["finalizers"] = m.finalizers;
}

void from_json(const Json& j, ObjectMeta& m) {
  // Clears what the target held before, so input that is not an object leaves plain defaults.
  m = ObjectMeta{};
  if (!j.is_object()) return;
  m.name = GetString(j, "name");
  m.generate_name = GetString(j, "generateName");
  m.namespace_ = GetString(j, "namespace");
  m.uid = GetString(j, "uid");
  m.resource_version = GetString(j, "resourceVersion");
  if (auto it = j.find("generation"); it != j.end() && it->is_number_integer()) {
    m.generation = it->get<int64_t>();
  }
  m.creation_timestamp = GetString(j, "creationTimestamp");
  m.deletion_timestamp = GetString(j, "deletionTimestamp");
  m.labels = GetMap(j, "labels");
  m.annotations = GetMap(j, "annotations");
  if (auto it = j.find("ownerReferences"); it != j.end() && it->is_array()) {
    m.owner_references = *it;
  }
  if (auto it = j.find("finalizers"); it != j.end() && it->is_array()) {
    for (const auto& f : *it) {
      if (f.is_string()) m.finalizers.push_back(f.get<std::string>());
    }
  }
  // Must list every key read above. One left out would also land in extra and be written back from
  // there even after its member had been cleared.
  static const char* const kNamed[] = {"name",
                                       "generateName",
                                       "namespace",
                                       "uid",
                                       "resourceVersion",
                                       "generation",
                                       "creationTimestamp",
                                       "deletionTimestamp",
                                       "labels",
                                       "annotations",
                                       "ownerReferences",
                                       "finalizers"};
  for (const auto& [k, v] : j.items()) {
    bool named = false;
    for (const char* n : kNamed) named = named || k == n;
    if (!named) m.extra[k] = v;
  }
}

void to_json(Json& j, const ListMeta& m) {
  j = Json::object();
  PutString(j, "resourceVersion", m.resource_version);
  PutString(j, "continue", m.continue_token);
  // Optional, so a count of 0 is written, unlike a generation of 0; only an unset count is left
  // out.
  if (m.remaining_item_count) j["remainingItemCount"] = *m.remaining_item_count;
}

void from_json(const Json& j, ListMeta& m) {
  m = ListMeta{};
  if (!j.is_object()) return;
  m.resource_version = GetString(j, "resourceVersion");
  m.continue_token = GetString(j, "continue");
  // Only integers are taken: 3 is read, while 3.0 is a floating-point number in JSON and leaves
  // the count unset.
  if (auto it = j.find("remainingItemCount"); it != j.end() && it->is_number_integer()) {
    m.remaining_item_count = it->get<int64_t>();
  }
}

}  // namespace platform::manager
