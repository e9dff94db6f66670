#ifndef INFORMER_PKG_CACHE_HANDLER_H_
#define INFORMER_PKG_CACHE_HANDLER_H_

// What an informer tells the parties interested in its kind, and the key it
// files objects under: the shared informer vocabulary of platform/kube.

#include "informer/pkg/internal/queue/delta.h"
#include "platform/kube/event_handler.h"
#include "platform/kube/object.h"

namespace informer::pkg::cache {

// Objects are shared and never changed once stored; readers copy them.
using ObjectPtr = platform::kube::SharedObject;

// The key of an object (which may be null) in the store and the queues.
using internal::queue::ObjectKeyFunc;

// Receives every change of the informer's store, in the store's order.
using platform::kube::ResourceEventHandler;

// Options of a handler registration; the informer takes none of them into
// account.
struct HandlerOptions {};

}  // namespace informer::pkg::cache

#endif  // INFORMER_PKG_CACHE_HANDLER_H_
