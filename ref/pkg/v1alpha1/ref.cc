#include "ref/pkg/v1alpha1/ref.h"

namespace ref::pkg::v1alpha1 {
namespace {

// The default text form of an object in messages: its kind, namespace and
// name.
std::string Describe(const platform::kube::Object& obj) {
  std::string text = obj.GetObjectKind().String() + " ";
  if (!obj.GetNamespace().empty()) text += obj.GetNamespace() + "/";
  return text + obj.GetName();
}

}  // namespace

ObjectReference FromObject(const platform::kube::Object& obj) {
  const auto* self = dynamic_cast<const SelfAccessor*>(&obj);
  if (self == nullptr) return {};
  auto ref = self->SelfReference();
  return {ref.rid(), ref.uid(), true};
}

platform::Result<std::string> ObjectReferenceKeyFunc(const platform::kube::Object& obj) {
  auto ref = FromObject(obj);
  if (!ref.ok) return platform::Status::Error("object has no SelfReference: " + Describe(obj));
  return ref.rid + "/" + ref.uid;
}

}  // namespace ref::pkg::v1alpha1
