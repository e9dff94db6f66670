#ifndef PLATFORM_MANAGER_SOURCE_H_
#define PLATFORM_MANAGER_SOURCE_H_

// Where a controller's events come from: the shared cache's informer of a
// kind, or a channel of generic events.

#include <memory>
#include <thread>
#include <vector>

#include "platform/chan/channel.h"
#include "platform/manager/cache.h"
#include "platform/manager/handler.h"
#include "platform/manager/predicate.h"

namespace platform::manager {

class Source {
 public:
  virtual ~Source() = default;
  // Begins feeding `q`; does not block. Stop ends it.
  virtual Status Start(const Context& ctx, RateLimitingQueue& q) = 0;
  // True once the source has delivered its initial state.
  virtual bool WaitForSync(const Context& ctx) = 0;
  // After it returns the queue is not touched again.
  virtual void Stop() = 0;
};

// Every change of `gvk` in `cache`, the initial listing included.
std::unique_ptr<Source> Kind(std::shared_ptr<Cache> cache, kube::GroupVersionKind gvk,
                             std::shared_ptr<EventHandler> handler,
                             std::vector<Predicate> predicates = {});

// Every event received from `ch` until it closes.
std::unique_ptr<Source> ChannelSource(std::shared_ptr<Channel<GenericEvent>> ch,
                                      std::shared_ptr<EventHandler> handler,
                                      std::vector<Predicate> predicates = {});

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_SOURCE_H_
