#ifndef PLATFORM_MANAGER_SCHEME_H_
#define PLATFORM_MANAGER_SCHEME_H_

// The registry of kinds the process knows as types: which group-version-kind
// a typed record is, how to make an empty one, and which kinds are lists.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "platform/kube/gvk.h"
#include "platform/kube/object.h"
#include "platform/kube/unstructured.h"
#include "platform/status/status.h"

namespace platform::manager {

using ObjectFactory = std::function<std::unique_ptr<kube::Object>()>;

class Scheme {
 public:
  // Registers T under `gvk`. Registering the same type under the same kind
  // again is harmless; another type under a taken kind fails.
  template <typename T>
  Status AddKnownType(const kube::GroupVersionKind& gvk) {
    return AddKnownKind(gvk, std::type_index(typeid(T)), [] { return std::make_unique<T>(); });
  }
  // Registers T as `kind` and TList as `kind` + "List" of `gv`.
  template <typename T, typename TList>
  Status AddKnownTypePair(const kube::GroupVersion& gv, const std::string& kind) {
    if (auto s = AddKnownType<T>({gv.group, gv.version, kind}); !s.ok()) return s;
    return AddKnownType<TList>({gv.group, gv.version, kind + "List"});
  }
  Status AddKnownKind(const kube::GroupVersionKind& gvk, std::type_index type,
                      ObjectFactory factory);
  // The options and watch-event kinds every group version carries.
  void AddMetaKinds(const kube::GroupVersion& gv);

  bool Recognizes(const kube::GroupVersionKind& gvk) const;
  bool IsListKind(const kube::GroupVersionKind& gvk) const;
  // The kind of `obj`: its registered type's kind for typed objects, else the
  // kind the object states. Fails when neither is known.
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
};

// A list of registration functions applied in order; the first failure ends
// the run.
using SchemeFunc = std::function<Status(Scheme&)>;
Status ApplySchemeFuncs(const std::vector<SchemeFunc>& funcs, Scheme& scheme);

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_SCHEME_H_
