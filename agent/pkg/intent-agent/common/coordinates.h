#ifndef AGENT_PKG_INTENT_AGENT_COMMON_COORDINATES_H_
#define AGENT_PKG_INTENT_AGENT_COMMON_COORDINATES_H_

// Where an object lives (kind, namespace, name), and a logger that says so.

#include <string>

#include "platform/kube/gvk.h"
#include "platform/kube/object.h"
#include "platform/log/kv.h"
#include "platform/status/status.h"

namespace agent::pkg::intent_agent::common {

struct Coordinates {
  platform::kube::GroupVersionKind gvk;
  std::string namespace_;
  std::string name;
  bool operator==(const Coordinates&) const = default;
};

// The object's coordinates; "nil object" without one.
platform::Result<Coordinates> CoordinatesFor(const platform::kube::Object* obj);

// True when both objects are there and their coordinates are equal.
bool CoordinatesMatch(const platform::kube::Object* a, const platform::kube::Object* b);

// `log` with "gvk", "namespace" and "name" of `obj`; `log` itself without an
// object.
platform::log_::KVLogger ObjectLogger(const platform::log_::KVLogger& log,
                                      const platform::kube::Object* obj);

}  // namespace agent::pkg::intent_agent::common

#endif  // AGENT_PKG_INTENT_AGENT_COMMON_COORDINATES_H_
