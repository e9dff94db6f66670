/*
 * Reduces an object to its kind, namespace and name, for comparison and for log fields. All three
 * functions accept a null object.
 */
#include "agent/pkg/intent-agent/common/coordinates.h"

namespace agent::pkg::intent_agent::common {

platform::Result<Coordinates> CoordinatesFor(const platform::kube::Object* obj) {
  if (obj == nullptr) return platform::Status::Error("nil object");
  return Coordinates{obj->GetObjectKind(), obj->GetNamespace(), obj->GetName()};
}

bool CoordinatesMatch(const platform::kube::Object* a, const platform::kube::Object* b) {
  // Two null objects do not match: both lookups fail, and `ok()` is tested before either result is
  // dereferenced.
  auto ca = CoordinatesFor(a);
  auto cb = CoordinatesFor(b);
  return ca.ok() && cb.ok() && *ca == *cb;
}

platform::log_::KVLogger ObjectLogger(const platform::log_::KVLogger& log,
                                      const platform::kube::Object* obj) {
  if (obj == nullptr) return log;
  return log.WithValues("gvk", obj->GetObjectKind().String(), "namespace", obj->GetNamespace(),
                        "name", obj->GetName());
}

}  // namespace agent::pkg::intent_agent::common
