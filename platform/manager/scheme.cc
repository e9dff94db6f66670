/*
 * Keeps the two-way table between kinds and C++ types behind one mutex. Registration fills kinds_
 * and factories_ by kind, and then records the type either in types_, with one fixed kind, or in
 * kinded_types_, whose objects speak for themselves. ObjectKind goes from object to kind through
 * the last two, while New goes from kind to object through the factories.
 */
#include "platform/manager/scheme.h"

#include "platform/kube/unstructured.h"

namespace platform::manager {
namespace {
// Meta kinds are opaque to the agent; a marker type keeps them apart from
// real registrations.
struct MetaKind {};
}  // namespace

Status Scheme::AddKnownKind(const kube::GroupVersionKind& gvk, std::type_index type,
                            ObjectFactory factory, KindFrom from) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = kinds_.find(gvk);
  if (it != kinds_.end()) {
    // Returns before the maps are touched, so a repeat keeps the first factory and the first
    // KindFrom.
    if (it->second == type) return Status();
    return Status::Error("double registration of different types for " + gvk.String());
  }
  kinds_.emplace(gvk, type);
  factories_[gvk] = std::move(factory);
  if (from == KindFrom::kObject) {
    kinded_types_.insert(type);
  } else {
    // The first kind a type is registered as is the one it reports.
    types_.emplace(type, gvk);
  }
  return Status();
}

void Scheme::AddMetaKinds(const kube::GroupVersion& gv) {
  for (const char* kind : {"WatchEvent", "ListOptions", "GetOptions", "DeleteOptions",
                           "CreateOptions", "UpdateOptions", "PatchOptions"}) {
    kube::GroupVersionKind gvk{gv.group, gv.version, kind};
    std::lock_guard<std::mutex> l(mu_);
    // A kind already taken keeps its type. No factory is stored here, so New makes these kinds as
    // unstructured objects.
    if (!kinds_.count(gvk)) kinds_.emplace(gvk, std::type_index(typeid(MetaKind)));
  }
}

bool Scheme::Recognizes(const kube::GroupVersionKind& gvk) const {
  std::lock_guard<std::mutex> l(mu_);
  return kinds_.count(gvk) > 0;
}

bool Scheme::IsListKind(const kube::GroupVersionKind& gvk) const {
  const std::string suffix = "List";
  // A kind named just "List" has no item name before the suffix and doesn't count.
  if (gvk.kind.size() <= suffix.size() ||
      gvk.kind.compare(gvk.kind.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  // Recognizes takes mu_ itself, so it must not be called with the lock held.
  return Recognizes(gvk);
}

Result<kube::GroupVersionKind> Scheme::ObjectKind(const kube::Object& obj) const {
  const std::type_index type(typeid(obj));
  auto gvk = obj.GetObjectKind();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (kinded_types_.count(type)) {
      // A type of many kinds is only as good as the kind it states.
      auto it = kinds_.find(gvk);
      if (it != kinds_.end() && it->second == type) return gvk;
      if (gvk.kind.empty()) {
        return Status::Error(std::string("an object of the type ") + type.name() +
                             ", which serves many kinds, states no kind");
      }
      return Status::Error("the kind " + gvk.String() + " is not registered for the type " +
                           type.name());
    }
    auto it = types_.find(type);
    if (it != types_.end()) return it->second;
  }
  // Reached by types not registered here. An empty group passes, because core kinds such as v1 Pod
  // have none.
  if (gvk.kind.empty() || gvk.version.empty()) {
    return Status::Error(std::string("no kind is registered for the type ") + typeid(obj).name());
  }
  return gvk;
}

std::unique_ptr<kube::Object> Scheme::New(const kube::GroupVersionKind& gvk) const {
  std::unique_ptr<kube::Object> obj;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = factories_.find(gvk);
    // The factory runs under mu_, which is not recursive, so it must not call back into this
    // scheme.
    if (it != factories_.end()) obj = it->second();
  }
  if (!obj) obj = std::make_unique<kube::Unstructured>();
  obj->SetObjectKind(gvk).IgnoreError();  // the factory made it for this kind
  return obj;
}

std::vector<kube::GroupVersionKind> Scheme::KnownKinds(const kube::GroupVersion& gv) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<kube::GroupVersionKind> out;
  for (const auto& [gvk, _] : kinds_) {
    if (gvk.group == gv.group && gvk.version == gv.version) out.push_back(gvk);
  }
  return out;
}

std::vector<kube::GroupVersionKind> Scheme::AllKnownKinds() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<kube::GroupVersionKind> out;
  for (const auto& [gvk, _] : kinds_) out.push_back(gvk);
  return out;
}

Status ApplySchemeFuncs(const std::vector<SchemeFunc>& funcs, Scheme& scheme) {
  for (const auto& f : funcs) {
    // What earlier functions registered stays in the scheme after a failure.
    if (auto s = f(scheme); !s.ok()) return s;
  }
  return Status();
}

}  // namespace platform::manager
