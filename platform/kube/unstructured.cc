#include "platform/kube/unstructured.h"

#include <utility>

#include "platform/kube/gojson.h"

namespace platform::kube {

namespace {

StringMap ToStringMap(const Json* j) {
  StringMap out;
  if (j == nullptr || !j->is_object()) return out;
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

std::string StringAt(const Json* obj, const char* key) {
  if (obj == nullptr || !obj->is_object()) return "";
  auto it = obj->find(key);
  if (it == obj->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

Unstructured::Unstructured(Json obj) : obj_(std::move(obj)) {
  if (!obj_.is_object()) obj_ = Json::object();
}

Result<Unstructured> Unstructured::FromJSON(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j.ok()) return j.status();
  if (!j->is_object()) return Status::Error("JSON value is not an object");
  return Unstructured(std::move(*j));
}

void Unstructured::SetContent(Json obj) {
  obj_ = obj.is_object() ? std::move(obj) : Json::object();
}

std::string Unstructured::ToJSON() const { return obj_.dump(); }

std::string Unstructured::GetAPIVersion() const { return StringAt(&obj_, "apiVersion"); }
std::string Unstructured::GetKind() const { return StringAt(&obj_, "kind"); }
void Unstructured::SetAPIVersion(const std::string& v) { obj_["apiVersion"] = v; }
void Unstructured::SetKind(const std::string& k) { obj_["kind"] = k; }

void Unstructured::SetGroupVersionKind(const GroupVersionKind& gvk) {
  SetAPIVersion(GroupVersion{gvk.group, gvk.version}.String());
  SetKind(gvk.kind);
}

GroupVersionKind Unstructured::GetObjectKind() const {
  GroupVersion gv = ParseGroupVersion(GetAPIVersion());
  return {gv.group, gv.version, GetKind()};
}

Status Unstructured::SetObjectKind(const GroupVersionKind& gvk) {
  SetGroupVersionKind(gvk);
  return Status();
}

const Json* Unstructured::MetadataOrNull() const {
  auto it = obj_.find("metadata");
  if (it == obj_.end() || !it->is_object()) return nullptr;
  return &*it;
}

Json& Unstructured::Metadata() {
  Json& m = obj_["metadata"];
  if (!m.is_object()) m = Json::object();
  return m;
}

std::string Unstructured::GetNamespace() const { return StringAt(MetadataOrNull(), "namespace"); }
std::string Unstructured::GetName() const { return StringAt(MetadataOrNull(), "name"); }
std::string Unstructured::GetGenerateName() const {
  return StringAt(MetadataOrNull(), "generateName");
}
std::string Unstructured::GetUID() const { return StringAt(MetadataOrNull(), "uid"); }
std::string Unstructured::GetResourceVersion() const {
  return StringAt(MetadataOrNull(), "resourceVersion");
}
int64_t Unstructured::GetGeneration() const {
  const Json* m = MetadataOrNull();
  if (m == nullptr) return 0;
  auto it = m->find("generation");
  if (it == m->end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}
std::string Unstructured::GetCreationTimestamp() const {
  return StringAt(MetadataOrNull(), "creationTimestamp");
}
std::string Unstructured::GetDeletionTimestamp() const {
  return StringAt(MetadataOrNull(), "deletionTimestamp");
}
StringMap Unstructured::GetLabels() const {
  const Json* m = MetadataOrNull();
  return ToStringMap(m == nullptr ? nullptr : (m->contains("labels") ? &(*m)["labels"] : nullptr));
}
StringMap Unstructured::GetAnnotations() const {
  const Json* m = MetadataOrNull();
  return ToStringMap(m == nullptr ? nullptr
                                  : (m->contains("annotations") ? &(*m)["annotations"] : nullptr));
}

namespace {
// Empty values are removed rather than stored, as the Go unstructured
// setters do.
void SetOrRemove(Json& m, const char* key, const std::string& v) {
  if (v.empty()) {
    m.erase(key);
  } else {
    m[key] = v;
  }
}
}  // namespace

Status Unstructured::SetNamespace(const std::string& ns) {
  SetOrRemove(Metadata(), "namespace", ns);
  return Status();
}
Status Unstructured::SetName(const std::string& name) {
  SetOrRemove(Metadata(), "name", name);
  return Status();
}
Status Unstructured::SetGenerateName(const std::string& name) {
  SetOrRemove(Metadata(), "generateName", name);
  return Status();
}
Status Unstructured::SetUID(const std::string& uid) {
  SetOrRemove(Metadata(), "uid", uid);
  return Status();
}
Status Unstructured::SetResourceVersion(const std::string& rv) {
  SetOrRemove(Metadata(), "resourceVersion", rv);
  return Status();
}
Status Unstructured::SetLabels(const StringMap& labels) {
  if (labels.empty()) {
    Metadata().erase("labels");
  } else {
    Metadata()["labels"] = labels;
  }
  return Status();
}
Status Unstructured::SetAnnotations(const StringMap& annotations) {
  if (annotations.empty()) {
    Metadata().erase("annotations");
  } else {
    Metadata()["annotations"] = annotations;
  }
  return Status();
}

std::unique_ptr<Object> Unstructured::DeepCopyObject() const {
  return std::make_unique<Unstructured>(obj_);
}

std::vector<OwnerReference> Unstructured::GetOwnerReferences() const {
  std::vector<OwnerReference> out;
  const Json* m = MetadataOrNull();
  if (m == nullptr) return out;
  auto it = m->find("ownerReferences");
  if (it == m->end() || !it->is_array()) return out;
  for (const Json& r : *it) {
    if (!r.is_object()) continue;
    OwnerReference o;
    o.api_version = StringAt(&r, "apiVersion");
    o.kind = StringAt(&r, "kind");
    o.name = StringAt(&r, "name");
    o.uid = StringAt(&r, "uid");
    o.controller = r.value("controller", Json(false)).is_boolean() && r.value("controller", false);
    o.block_owner_deletion = r.value("blockOwnerDeletion", Json(false)).is_boolean() &&
                             r.value("blockOwnerDeletion", false);
    out.push_back(std::move(o));
  }
  return out;
}

std::optional<OwnerReference> Unstructured::GetControllerOf() const {
  for (auto& r : GetOwnerReferences()) {
    if (r.controller) return r;
  }
  return std::nullopt;
}

std::vector<std::string> Unstructured::GetFinalizers() const {
  std::vector<std::string> out;
  const Json* f = Field({"metadata", "finalizers"});
  if (f == nullptr || !f->is_array()) return out;
  for (const Json& s : *f) {
    if (s.is_string()) out.push_back(s.get<std::string>());
  }
  return out;
}

const Json* Unstructured::Field(std::initializer_list<std::string_view> path) const {
  const Json* cur = &obj_;
  for (std::string_view k : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::optional<std::string> Unstructured::NestedString(
    std::initializer_list<std::string_view> path) const {
  const Json* f = Field(path);
  if (f == nullptr || !f->is_string()) return std::nullopt;
  return f->get<std::string>();
}

void Unstructured::SetNested(std::initializer_list<std::string_view> path, Json value) {
  Json* cur = &obj_;
  for (std::string_view k : path) {
    if (!cur->is_object()) *cur = Json::object();
    cur = &(*cur)[std::string(k)];
  }
  *cur = std::move(value);
}

void Unstructured::RemoveNested(std::initializer_list<std::string_view> path) {
  Json* cur = &obj_;
  size_t i = 0;
  for (std::string_view k : path) {
    if (!cur->is_object()) return;
    auto it = cur->find(k);
    if (it == cur->end()) return;
    if (++i == path.size()) {
      cur->erase(it);
      return;
    }
    cur = &*it;
  }
}

void Unstructured::StripServerFields() {
  auto it = obj_.find("metadata");
  if (it == obj_.end() || !it->is_object()) return;
  for (const char* k : {"resourceVersion", "uid", "creationTimestamp", "deletionTimestamp",
                        "deletionGracePeriodSeconds", "generation", "managedFields", "selfLink"}) {
    it->erase(k);
  }
}

Result<UnstructuredList> UnstructuredList::FromJSON(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed.ok()) return Status::Wrap("invalid JSON list: ", parsed.status());
  Json& j = *parsed;
  if (!j.is_object()) return Status::Error("invalid JSON list");
  UnstructuredList l;
  l.api_version = StringAt(&j, "apiVersion");
  l.kind = StringAt(&j, "kind");
  if (auto m = j.find("metadata"); m != j.end() && m->is_object()) {
    l.resource_version = StringAt(&*m, "resourceVersion");
    l.continue_token = StringAt(&*m, "continue");
    if (auto r = m->find("remainingItemCount"); r != m->end() && r->is_number_integer()) {
      l.remaining_item_count = r->get<int64_t>();
    }
  }
  // Items of a list carry no kind of their own: derive it from the list's.
  std::string item_kind = l.kind;
  if (item_kind.size() > 4 && item_kind.ends_with("List")) item_kind.resize(item_kind.size() - 4);
  if (auto items = j.find("items"); items != j.end() && items->is_array()) {
    l.items.reserve(items->size());
    for (Json& it : *items) {
      if (!it.is_object()) continue;
      if (!it.contains("kind")) it["kind"] = item_kind;
      if (!it.contains("apiVersion")) it["apiVersion"] = l.api_version;
      l.items.emplace_back(std::move(it));
    }
  }
  return l;
}

Json UnstructuredList::ToJSONValue() const {
  Json j = Json::object();
  j["apiVersion"] = api_version;
  j["kind"] = kind;
  Json m = Json::object();
  if (!resource_version.empty()) m["resourceVersion"] = resource_version;
  if (!continue_token.empty()) m["continue"] = continue_token;
  if (remaining_item_count) m["remainingItemCount"] = *remaining_item_count;
  j["metadata"] = m;
  Json arr = Json::array();
  for (const auto& i : items) arr.push_back(i.content());
  j["items"] = std::move(arr);
  return j;
}

}  // namespace platform::kube
