#ifndef PLATFORM_MANAGER_EVENT_H_
#define PLATFORM_MANAGER_EVENT_H_

// What sources tell controllers, and what controllers are asked to do.

#include <chrono>
#include <memory>
#include <string>

#include "platform/kube/object.h"
#include "platform/manager/reader.h"

namespace platform::manager {

using ObjectRef = std::shared_ptr<const kube::Object>;

struct CreateEvent {
  ObjectRef object;
};
struct UpdateEvent {
  ObjectRef object_old;
  ObjectRef object_new;
};
struct DeleteEvent {
  ObjectRef object;
  // The deletion was inferred after a missed watch event.
  bool delete_state_unknown = false;
};
// An event from outside the cluster's watches (a channel source).
struct GenericEvent {
  ObjectRef object;
};

// The object a reconcile is about.
using Request = kube::ObjectKey;

// What a reconcile asks for next: nothing, a rate-limited requeue, or a
// requeue after a fixed delay (which wins over `requeue`).
struct ReconcileResult {
  bool requeue = false;
  std::chrono::milliseconds requeue_after{0};
  bool IsZero() const { return !requeue && requeue_after.count() == 0; }
};

// The work-queue item of a request, and back: always "namespace/name",
// with the separator also without a namespace ("/name"), unlike the
// caches' key (ObjectKey::String), since a request's name may itself hold
// a "/" (an intent's id "ns/name" with no namespace) and must read back
// whole.
std::string RequestToItem(const Request& r);
Request ItemToRequest(const std::string& item);

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_EVENT_H_
