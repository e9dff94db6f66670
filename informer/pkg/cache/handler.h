#ifndef INFORMER_PKG_CACHE_HANDLER_H_
#define INFORMER_PKG_CACHE_HANDLER_H_

// What an informer tells the parties interested in its kind.

#include "informer/pkg/internal/queue/delta.h"

namespace informer::pkg::cache {

using ObjectPtr = internal::queue::ObjectPtr;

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
