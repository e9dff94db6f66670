#ifndef AGENT_PKG_INTENT_AGENT_CACHE_SHARED_INFORMER_ADAPTER_H_
#define AGENT_PKG_INTENT_AGENT_CACHE_SHARED_INFORMER_ADAPTER_H_

// A control-plane informer seen as the manager's SharedInformer, so that kind
// sources and watches work on intents as on cluster objects. Both speak the
// same handler interface; what differs is that the manager registers
// handlers by id and waits for the first listing, which the control-plane
// informer does not offer.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "informer/pkg/cache/informer.h"
#include "platform/kube/event_handler.h"
#include "platform/manager/shared_informer.h"

namespace agent::pkg::intent_agent::cache {

class SharedInformerAdapter : public platform::manager::SharedInformer {
 public:
  explicit SharedInformerAdapter(std::shared_ptr<informer::pkg::cache::GenericInformer> informer);
  // Removes every handler still registered.
  ~SharedInformerAdapter() override;

  bool HasSynced() const override;
  // Polls the informer, which has no wait of its own.
  bool WaitForSync(const platform::Context& ctx) const override;
  uint64_t AddEventHandler(platform::kube::ResourceEventHandlerFuncs h) override;
  // Removes the handler behind `id` from the informer, ending its thread
  // after the notification in hand. A handler must not remove itself.
  void RemoveEventHandler(uint64_t id) override;
  std::vector<platform::manager::SharedObject> ListObjects() const override;

  const std::shared_ptr<informer::pkg::cache::GenericInformer>& informer() const {
    return informer_;
  }

 private:
  std::shared_ptr<informer::pkg::cache::GenericInformer> informer_;
  std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<platform::kube::ResourceEventHandlerFuncs>> handlers_;
  uint64_t next_id_ = 1;
};

}  // namespace agent::pkg::intent_agent::cache

#endif  // AGENT_PKG_INTENT_AGENT_CACHE_SHARED_INFORMER_ADAPTER_H_
