#ifndef PLATFORM_MANAGER_SHARED_INFORMER_H_
#define PLATFORM_MANAGER_SHARED_INFORMER_H_

// What sources and watchers need of an informer, whatever backs it: the
// API server's list-and-watch or another store of objects.

#include <cstdint>
#include <vector>

#include "platform/context/context.h"
#include "platform/kube/event_handler.h"
#include "platform/kube/object.h"

namespace platform::manager {

// An object an informer hands out; shared, never to be changed.
using SharedObject = kube::SharedObject;

class SharedInformer {
 public:
  virtual ~SharedInformer() = default;

  // True once the first listing is in the store.
  virtual bool HasSynced() const = 0;
  // Blocks until synced or `ctx` ends; false when it ended first.
  virtual bool WaitForSync(const Context& ctx) const = 0;

  // Adds a handler; its functions run on the informer's thread, one
  // notification at a time. Objects already in the store reach it as
  // additions before any later notification.
  virtual uint64_t AddEventHandler(kube::ResourceEventHandlerFuncs h) = 0;
  // After it returns the handler is not called again.
  virtual void RemoveEventHandler(uint64_t id) = 0;

  // The objects in the store.
  virtual std::vector<SharedObject> ListObjects() const = 0;
};

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_SHARED_INFORMER_H_
