#ifndef PLATFORM_KUBE_UNSTRUCTURED_H_
#define PLATFORM_KUBE_UNSTRUCTURED_H_

// API objects as plain JSON, for code that handles any kind.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/kube/gvk.h"
#include "platform/kube/object.h"
#include "platform/status/status.h"

namespace platform::kube {

// The JSON value type of every API object of this package.
using Json = nlohmann::json;

// An owner reference as metadata.ownerReferences holds it.
struct OwnerReference {
  // The owner's apiVersion.
  std::string api_version;
  // The owner's kind.
  std::string kind;
  // The owner's name, in the object's namespace.
  std::string name;
  // The owner's UID.
  std::string uid;
  // The owner is the object's managing controller.
  bool controller = false;
  // The owner's foreground deletion waits for this object.
  bool block_owner_deletion = false;
};

// One object; the content is a JSON object (apiVersion, kind, metadata, ...).
// The metadata setters never fail: an Unstructured takes any metadata, and
// an empty value removes its field.
class Unstructured : public Object {
 public:
  // An empty object.
  Unstructured() : obj_(Json::object()) {}
  // Takes `obj`; anything but a JSON object gives an empty one.
  explicit Unstructured(Json obj);
  // Parses JSON text; fails unless it is an object.
  static Result<Unstructured> FromJSON(std::string_view text);

  // The whole object.
  const Json& content() const { return obj_; }
  // The whole object, to change in place.
  Json& content() { return obj_; }
  // Replaces the whole object; anything but a JSON object empties it.
  void SetContent(Json obj);
  // Compact JSON text.
  std::string ToJSON() const;

  // The apiVersion, "" when absent.
  std::string GetAPIVersion() const;
  // The kind, "" when absent.
  std::string GetKind() const;
  // Sets the apiVersion.
  void SetAPIVersion(const std::string& v);
  // Sets the kind.
  void SetKind(const std::string& k);
  // Sets the apiVersion ("group/version", or "version" for the core group)
  // and the kind.
  void SetGroupVersionKind(const GroupVersionKind& gvk);

  // Object: each reads or writes its field of `metadata` (the kind reads
  // apiVersion and kind); an absent or mistyped field reads as empty.
  GroupVersionKind GetObjectKind() const override;
  Status SetObjectKind(const GroupVersionKind& gvk) override;
  std::string GetNamespace() const override;
  std::string GetName() const override;
  std::string GetGenerateName() const override;
  std::string GetUID() const override;
  std::string GetResourceVersion() const override;
  int64_t GetGeneration() const override;
  std::string GetCreationTimestamp() const override;
  std::string GetDeletionTimestamp() const override;
  StringMap GetLabels() const override;
  StringMap GetAnnotations() const override;
  Status SetNamespace(const std::string& ns) override;
  Status SetName(const std::string& name) override;
  Status SetGenerateName(const std::string& name) override;
  Status SetUID(const std::string& uid) override;
  Status SetResourceVersion(const std::string& rv) override;
  Status SetLabels(const StringMap& labels) override;
  Status SetAnnotations(const StringMap& annotations) override;
  std::unique_ptr<Object> DeepCopyObject() const override;

  // metadata.ownerReferences; entries that are not objects are skipped.
  std::vector<OwnerReference> GetOwnerReferences() const;
  // The owner reference marked controller, if any.
  std::optional<OwnerReference> GetControllerOf() const;
  // metadata.finalizers; entries that are not strings are skipped.
  std::vector<std::string> GetFinalizers() const;

  // The value at the path of keys (nullptr when absent or not reachable).
  const Json* Field(std::initializer_list<std::string_view> path) const;
  // A string at the path, or nullopt when absent or not a string.
  std::optional<std::string> NestedString(std::initializer_list<std::string_view> path) const;
  // Sets the value at the path, creating objects on the way (replacing
  // non-objects).
  void SetNested(std::initializer_list<std::string_view> path, Json value);
  // Removes the value at the path, if it is there.
  void RemoveNested(std::initializer_list<std::string_view> path);

  // Removes the metadata the server sets on every object (resourceVersion,
  // uid, creationTimestamp, deletionTimestamp, deletionGracePeriodSeconds,
  // generation, managedFields, selfLink), so that the content can be created
  // anew; the server refuses a create that carries a resourceVersion.
  void StripServerFields();

 private:
  // `metadata`, made an object first if it is not one.
  Json& Metadata();
  // `metadata`, or null when absent or not an object.
  const Json* MetadataOrNull() const;
  // Always a JSON object.
  Json obj_;
};

// A list answer: apiVersion/kind of the list, its metadata (resourceVersion,
// continue, remainingItemCount) and the items.
class UnstructuredList {
 public:
  // An empty list.
  UnstructuredList() = default;
  // Parses a list answer; fails unless it is a JSON object. Items that are
  // not objects are skipped; an item without apiVersion or kind takes the
  // list's (its kind without the "List" suffix).
  static Result<UnstructuredList> FromJSON(std::string_view text);

  // The list's apiVersion.
  std::string api_version;
  // The list's kind ("PodList").
  std::string kind;
  // metadata.resourceVersion: where a watch of the list resumes.
  std::string resource_version;
  // metadata.continue: the token of the next page, "" on the last.
  std::string continue_token;
  // metadata.remainingItemCount, when the server gave it.
  std::optional<int64_t> remaining_item_count;
  // The objects.
  std::vector<Unstructured> items;

  // The list as a JSON value (items included).
  Json ToJSONValue() const;
};

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_UNSTRUCTURED_H_
