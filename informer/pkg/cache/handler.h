#ifndef INFORMER_PKG_CACHE_HANDLER_H_
#define INFORMER_PKG_CACHE_HANDLER_H_

// What an informer tells the parties interested in its kind.

#include <functional>
#include <memory>
#include <string>

#include "platform/kube/object.h"
#include "platform/status/status.h"

namespace informer::pkg::cache {

// Objects are shared and never changed once stored; readers copy them.
using ObjectPtr = std::shared_ptr<const platform::kube::Object>;

// The key of an object (which may be null) in the store and the queues.
using ObjectKeyFunc = std::function<platform::Result<std::string>(const platform::kube::Object*)>;

// Receives every change of the informer's store, in the store's order.
class ResourceEventHandler {
 public:
  virtual ~ResourceEventHandler() = default;
  virtual void OnAdd(const ObjectPtr& obj, bool is_in_initial_list) = 0;
  virtual void OnUpdate(const ObjectPtr& old_obj, const ObjectPtr& new_obj) = 0;
  // Gets the deleted object, never a tombstone (it may be null when the
  // deletion's final state is unknown and nothing was stored).
  virtual void OnDelete(const ObjectPtr& obj) = 0;
};

// Options of a handler registration; the informer takes none of them into
// account.
struct HandlerOptions {};

}  // namespace informer::pkg::cache

#endif  // INFORMER_PKG_CACHE_HANDLER_H_
