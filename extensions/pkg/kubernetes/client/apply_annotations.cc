#include "extensions/pkg/kubernetes/client/apply_annotations.h"

#include "platform/kube/gojson.h"

namespace extensions::pkg::kubernetes::client {

using platform::Result;
using platform::Status;
using platform::kube::Json;
using platform::kube::Unstructured;

namespace {

// The annotation map of the object, created (empty) when absent, as the Go
// accessor writes back an empty map rather than removing it.
Result<Json*> Annotations(Unstructured& obj) {
  Json& content = obj.content();
  Json& meta = content["metadata"];
  if (meta.is_null()) meta = Json::object();
  if (!meta.is_object()) return Status::Error(".metadata accessor error: not an object");
  Json& ann = meta["annotations"];
  if (ann.is_null()) ann = Json::object();
  if (!ann.is_object()) {
    return Status::Error(".metadata.annotations accessor error: not a map of strings");
  }
  for (auto it = ann.begin(); it != ann.end(); ++it) {
    if (!it.value().is_string()) {
      return Status::Error(".metadata.annotations accessor error: " + it.key() +
                           " is not a string");
    }
  }
  return &ann;
}

}  // namespace

Result<std::string> EncodeObject(const Unstructured& obj) {
  return platform::kube::GoJSON(obj.content()) + "\n";
}

Result<std::string> GetModifiedConfiguration(Unstructured& obj, bool annotate) {
  auto ann = Annotations(obj);
  if (!ann.ok()) return ann.status();
  std::string original;
  if (auto it = (*ann)->find(kLastAppliedConfigAnnotation); it != (*ann)->end()) {
    original = it->get<std::string>();
    (*ann)->erase(it);
  }
  // Metadata the server sets is never part of a configuration: a
  // resourceVersion read before someone else's write would make every patch
  // conflict, and recorded in the annotation it would be sent again by every
  // later apply.
  Unstructured clean = obj;
  clean.StripServerFields();
  (**ann)[kLastAppliedConfigAnnotation] = original;
  auto modified = EncodeObject(clean);
  if (!modified.ok()) return modified.status();
  if (annotate) {
    Json& clean_ann = clean.content()["metadata"]["annotations"];
    clean_ann[kLastAppliedConfigAnnotation] = *modified;
    modified = EncodeObject(clean);
    if (!modified.ok()) return modified.status();
  }
  return modified;
}

Status CreateApplyAnnotation(Unstructured& obj) {
  auto modified = GetModifiedConfiguration(obj, false);
  if (!modified.ok()) return modified.status();
  return SetOriginalConfiguration(obj, *modified);
}

Result<std::string> GetOriginalConfiguration(const Unstructured& obj) {
  const Json* ann = obj.Field({"metadata", "annotations"});
  if (ann == nullptr || !ann->is_object()) return std::string();
  auto it = ann->find(kLastAppliedConfigAnnotation);
  if (it == ann->end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

Status SetOriginalConfiguration(Unstructured& obj, const std::string& original) {
  if (original.empty()) return Status();
  auto ann = Annotations(obj);
  if (!ann.ok()) return ann.status();
  (**ann)[kLastAppliedConfigAnnotation] = original;
  return Status();
}

}  // namespace extensions::pkg::kubernetes::client
