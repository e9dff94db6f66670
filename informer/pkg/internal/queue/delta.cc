#include "informer/pkg/internal/queue/delta.h"

#include <sstream>

namespace informer::pkg::internal::queue {

namespace {

std::string DescribeObject(const platform::kube::Object* obj) {
  if (obj == nullptr) return "<nil>";
  std::ostringstream out;
  out << "{Kind:" << obj->GetObjectKind().String() << " Namespace:" << obj->GetNamespace()
      << " Name:" << obj->GetName() << "}";
  return out.str();
}

}  // namespace

std::string Describe(const Item& item) {
  if (const auto* t = std::get_if<DeletedFinalStateUnknown>(&item)) {
    return "{Key:" + t->key + " Obj:" + DescribeObject(t->obj.get()) + "}";
  }
  return DescribeObject(std::get<ObjectPtr>(item).get());
}

std::string Describe(const Deltas& deltas) {
  std::string out = "[";
  for (size_t i = 0; i < deltas.size(); ++i) {
    if (i > 0) out += " ";
    out += "{Type:" + deltas[i].type + " Object:" + Describe(deltas[i].object) + "}";
  }
  return out + "]";
}

const platform::Status& ErrZeroLengthDeltasObject() {
  static const platform::Status kErr =
      platform::Status::Error("0 length Deltas object; can't get key");
  return kErr;
}

platform::Status NewKeyError(const std::string& described_object, const platform::Status& cause) {
  return platform::Status::Wrap("couldn't create key for object " + described_object + ": ", cause);
}

platform::Result<std::string> DecoratedKeyFunc::operator()(const Item& item) const {
  if (const auto* t = std::get_if<DeletedFinalStateUnknown>(&item)) return t->key;
  return (*this)(std::get<ObjectPtr>(item).get());
}

platform::Result<std::string> DecoratedKeyFunc::operator()(const Deltas& deltas) const {
  const Delta* newest = deltas.Newest();
  if (newest == nullptr) return NewKeyError(Describe(deltas), ErrZeroLengthDeltasObject());
  return (*this)(newest->object);
}

platform::Result<std::string> DecoratedKeyFunc::operator()(
    const platform::kube::Object* obj) const {
  if (!f_) return platform::Status::Error("no key function");
  return f_(obj);
}

DecoratedKeyFunc DecorateKeyFunc(ObjectKeyFunc f) { return DecoratedKeyFunc(std::move(f)); }

}  // namespace informer::pkg::internal::queue
