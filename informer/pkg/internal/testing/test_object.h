/*
 * Implements the platform's Object interface with in-memory fields, so that tests need no real
 * resource type. Getters and setters work straight on those fields, every status-returning setter
 * reports success, and a few attributes are fixed: the generation is 0, and the generate name and
 * both timestamps are empty. Make builds a shared object, and ValueOf reads its value back through
 * a pointer to the interface.
 */
#ifndef INFORMER_PKG_INTERNAL_TESTING_TEST_OBJECT_H_
#define INFORMER_PKG_INTERNAL_TESTING_TEST_OBJECT_H_

// A plain object for the informer's tests: kind, namespace, name, labels and
// a free-form value that tells versions of one object apart.

#include <memory>
#include <string>

#include "platform/kube/object.h"

namespace informer::pkg::internal::testing {

class TestObject : public platform::kube::Object {
 public:
  TestObject() = default;
  TestObject(std::string ns, std::string name, std::string value = "")
      : ns_(std::move(ns)), name_(std::move(name)), value_(std::move(value)) {}

  // The result points to a const object, so the setters cannot be called through it; to change an
  // object first, build a TestObject directly and share it afterwards.
  static std::shared_ptr<const TestObject> Make(std::string ns, std::string name,
                                                std::string value = "") {
    return std::make_shared<const TestObject>(std::move(ns), std::move(name), std::move(value));
  }

  const std::string& value() const { return value_; }
  void set_value(std::string v) { value_ = std::move(v); }
  void set_kind(platform::kube::GroupVersionKind gvk) { gvk_ = std::move(gvk); }

  platform::kube::GroupVersionKind GetObjectKind() const override { return gvk_; }
  platform::Status SetObjectKind(const platform::kube::GroupVersionKind& gvk) override {
    gvk_ = gvk;
    return {};
  }
  std::string GetNamespace() const override { return ns_; }
  std::string GetName() const override { return name_; }
  std::string GetGenerateName() const override { return ""; }
  std::string GetUID() const override { return uid_; }
  std::string GetResourceVersion() const override { return rv_; }
  int64_t GetGeneration() const override { return 0; }
  std::string GetCreationTimestamp() const override { return ""; }
  std::string GetDeletionTimestamp() const override { return ""; }
  platform::kube::StringMap GetLabels() const override { return labels_; }
  platform::kube::StringMap GetAnnotations() const override { return annotations_; }
  platform::Status SetNamespace(const std::string& ns) override {
    ns_ = ns;
    return {};
  }
  platform::Status SetName(const std::string& name) override {
    name_ = name;
    return {};
  }
  // Accepts and discards the name; GetGenerateName returns an empty string whatever was set.
  platform::Status SetGenerateName(const std::string&) override { return {}; }
  platform::Status SetUID(const std::string& uid) override {
    uid_ = uid;
    return {};
  }
  platform::Status SetResourceVersion(const std::string& rv) override {
    rv_ = rv;
    return {};
  }
  platform::Status SetLabels(const platform::kube::StringMap& labels) override {
    labels_ = labels;
    return {};
  }
  platform::Status SetAnnotations(const platform::kube::StringMap& a) override {
    annotations_ = a;
    return {};
  }
  // Uses the copy constructor, so the copy carries value_ and the kind along with the metadata.
  std::unique_ptr<platform::kube::Object> DeepCopyObject() const override {
    return std::make_unique<TestObject>(*this);
  }

 private:
  // The kind an object reports until set_kind or SetObjectKind replaces it.
  platform::kube::GroupVersionKind gvk_{"test.example", "v1", "Thing"};
  std::string ns_, name_, value_, uid_, rv_;
  platform::kube::StringMap labels_, annotations_;
};

// The value of a test object held by a shared pointer to the object view.
inline std::string ValueOf(const std::shared_ptr<const platform::kube::Object>& obj) {
  // dynamic_cast yields null both for an empty pointer and for another Object type, so either
  // gives the marker text instead of a crash.
  auto* t = dynamic_cast<const TestObject*>(obj.get());
  return t ? t->value() : "<not a test object>";
}

}  // namespace informer::pkg::internal::testing

#endif  // INFORMER_PKG_INTERNAL_TESTING_TEST_OBJECT_H_
