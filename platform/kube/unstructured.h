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

using Json = nlohmann::json;

// An owner reference as metadata.ownerReferences holds it.
struct OwnerReference {
  std::string api_version;
  std::string kind;
  std::string name;
  std::string uid;
  bool controller = false;
  bool block_owner_deletion = false;
};

// One object; the content is a JSON object (apiVersion, kind, metadata, ...).
class Unstructured : public Object {
 public:
  Unstructured() : obj_(Json::object()) {}
  explicit Unstructured(Json obj);
  // Parses JSON text; fails unless it is an object.
  static Result<Unstructured> FromJSON(std::string_view text);

  const Json& content() const { return obj_; }
  Json& content() { return obj_; }
  void SetContent(Json obj);
  // Compact JSON text.
  std::string ToJSON() const;

  std::string GetAPIVersion() const;
  std::string GetKind() const;
  void SetAPIVersion(const std::string& v);
  void SetKind(const std::string& k);
  void SetGroupVersionKind(const GroupVersionKind& gvk);

  // Object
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

  std::vector<OwnerReference> GetOwnerReferences() const;
  // The owner reference marked controller, if any.
  std::optional<OwnerReference> GetControllerOf() const;
  std::vector<std::string> GetFinalizers() const;

  // The value at the path of keys (nullptr when absent or not reachable).
  const Json* Field(std::initializer_list<std::string_view> path) const;
  // A string at the path, or nullopt when absent or not a string.
  std::optional<std::string> NestedString(std::initializer_list<std::string_view> path) const;
  // Sets the value at the path, creating objects on the way (replacing
  // non-objects).
  void SetNested(std::initializer_list<std::string_view> path, Json value);
  void RemoveNested(std::initializer_list<std::string_view> path);

  // Removes the metadata the server sets on every object (resourceVersion,
  // uid, creationTimestamp, deletionTimestamp, deletionGracePeriodSeconds,
  // generation, managedFields, selfLink), so that the content can be created
  // anew; the server refuses a create that carries a resourceVersion.
  void StripServerFields();

 private:
  Json& Metadata();
  const Json* MetadataOrNull() const;
  Json obj_;
};

// A list answer: apiVersion/kind of the list, its metadata (resourceVersion,
// continue, remainingItemCount) and the items.
class UnstructuredList {
 public:
  UnstructuredList() = default;
  static Result<UnstructuredList> FromJSON(std::string_view text);

  std::string api_version;
  std::string kind;
  std::string resource_version;
  std::string continue_token;
  std::optional<int64_t> remaining_item_count;
  std::vector<Unstructured> items;

  // The list as JSON text (items included).
  Json ToJSONValue() const;
};

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_UNSTRUCTURED_H_
