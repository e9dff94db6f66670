#ifndef PLATFORM_MANAGER_SCHEME_H_
#define PLATFORM_MANAGER_SCHEME_H_

// The registry of kinds the process knows as types: which group-version-kind
// a typed record is, how to make an empty one, and which kinds are lists.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "platform/kube/gvk.h"
#include "platform/kube/object.h"
#include "platform/kube/unstructured.h"
#include "platform/status/status.h"

namespace platform::manager {

using ObjectFactory = std::function<std::unique_ptr<kube::Object>()>;

// Where the kind of a registered type's objects comes from.
enum class KindFrom {
  // The kind the type was first registered as: one type, one kind.
  kType,
  // The kind the object states, which must be one the type is registered
  // as: one type serves many kinds that share a layout.
  kObject,
};

class Scheme {
 public:
  // Registers T under `gvk`. Registering the same type under the same kind
  // again is harmless; another type under a taken kind fails.
  template <typename T>
  Status AddKnownType(const kube::GroupVersionKind& gvk, KindFrom from = KindFrom::kType) {
    return AddKnownKind(
        gvk, std::type_index(typeid(T)), [] { return std::make_unique<T>(); }, from);
  }
  // Registers T as `kind` and TList as `kind` + "List" of `gv`.
  template <typename T, typename TList>
  Status AddKnownTypePair(const kube::GroupVersion& gv, const std::string& kind,
                          KindFrom from = KindFrom::kType) {
    if (auto s = AddKnownType<T>({gv.group, gv.version, kind}, from); !s.ok()) return s;
    return AddKnownType<TList>({gv.group, gv.version, kind + "List"}, from);
  }
  // Registers `type`, made by `factory`, under `gvk`; see AddKnownType.
  Status AddKnownKind(const kube::GroupVersionKind& gvk, std::type_index type,
                      ObjectFactory factory, KindFrom from = KindFrom::kType);
  // The options and watch-event kinds every group version carries.
  void AddMetaKinds(const kube::GroupVersion& gv);

  bool Recognizes(const kube::GroupVersionKind& gvk) const;
  bool IsListKind(const kube::GroupVersionKind& gvk) const;
  // The kind of `obj`: its registered type's kind (for a type registered with
  // KindFrom::kObject, the kind it states, when the type is registered as
  // that kind), else the kind the object states. Fails when none is known.
  Result<kube::GroupVersionKind> ObjectKind(const kube::Object& obj) const;
  // A new empty object of `gvk` (unstructured for kinds not registered as a
  // type, with its kind set).
  std::unique_ptr<kube::Object> New(const kube::GroupVersionKind& gvk) const;
  // Every registered kind of `gv`.
  std::vector<kube::GroupVersionKind> KnownKinds(const kube::GroupVersion& gv) const;
  std::vector<kube::GroupVersionKind> AllKnownKinds() const;

 private:
  mutable std::mutex mu_;
  std::map<kube::GroupVersionKind, std::type_index> kinds_;
  std::map<kube::GroupVersionKind, ObjectFactory> factories_;
  std::map<std::type_index, kube::GroupVersionKind> types_;
  // The types whose objects state their kind (KindFrom::kObject).
  std::set<std::type_index> kinded_types_;
};

// A list of registration functions applied in order; the first failure ends
// the run.
using SchemeFunc = std::function<Status(Scheme&)>;
Status ApplySchemeFuncs(const std::vector<SchemeFunc>& funcs, Scheme& scheme);

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_SCHEME_H_
