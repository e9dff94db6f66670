#include "agent/pkg/intent-agent/cache/shared_informer_adapter.h"

#include <chrono>

namespace agent::pkg::intent_agent::cache {

using informer::pkg::cache::ObjectPtr;
using platform::manager::ResourceEventHandler;

// Forwards notifications to a manager handler until silenced; the lock makes
// Silence wait for a notification in progress.
class SharedInformerAdapter::Listener : public informer::pkg::cache::ResourceEventHandler {
 public:
  explicit Listener(platform::manager::ResourceEventHandler h) : h_(std::move(h)) {}

  void OnAdd(const ObjectPtr& obj, bool) override {
    std::lock_guard l(mu_);
    if (h_.on_add && obj) h_.on_add(obj);
  }
  void OnUpdate(const ObjectPtr& old_obj, const ObjectPtr& new_obj) override {
    std::lock_guard l(mu_);
    if (h_.on_update && old_obj && new_obj) h_.on_update(old_obj, new_obj);
  }
  // A deletion whose final state is unknown carries no object; there is
  // nothing to name in an event then.
  void OnDelete(const ObjectPtr& obj) override {
    std::lock_guard l(mu_);
    if (h_.on_delete && obj) h_.on_delete(obj);
  }
  void Silence() {
    std::lock_guard l(mu_);
    h_ = {};
  }

 private:
  std::mutex mu_;
  platform::manager::ResourceEventHandler h_;
};

SharedInformerAdapter::SharedInformerAdapter(
    std::shared_ptr<informer::pkg::cache::GenericInformer> informer)
    : informer_(std::move(informer)) {}

SharedInformerAdapter::~SharedInformerAdapter() {
  std::map<uint64_t, std::shared_ptr<Listener>> all;
  {
    std::lock_guard l(mu_);
    all.swap(listeners_);
  }
  for (auto& [_, listener] : all) {
    listener->Silence();
    informer_->RemoveListener(listener);
  }
}

bool SharedInformerAdapter::HasSynced() const { return informer_->HasSynced(); }

bool SharedInformerAdapter::WaitForSync(const platform::Context& ctx) const {
  while (!informer_->HasSynced()) {
    if (ctx.WaitFor(std::chrono::milliseconds(5))) return false;
  }
  return true;
}

uint64_t SharedInformerAdapter::AddEventHandler(ResourceEventHandler h) {
  auto listener = std::make_shared<Listener>(std::move(h));
  uint64_t id;
  {
    std::lock_guard l(mu_);
    id = next_id_++;
    listeners_[id] = listener;
  }
  informer_->AddEventHandler(listener);
  return id;
}

void SharedInformerAdapter::RemoveEventHandler(uint64_t id) {
  std::shared_ptr<Listener> listener;
  {
    std::lock_guard l(mu_);
    auto it = listeners_.find(id);
    if (it == listeners_.end()) return;
    listener = std::move(it->second);
    listeners_.erase(it);
  }
  // Silenced first, so that nothing reaches the handler after this returns,
  // then removed, which ends the listener's thread.
  listener->Silence();
  informer_->RemoveListener(listener);
}

std::vector<platform::manager::SharedObject> SharedInformerAdapter::ListObjects() const {
  return informer_->GetStore()->List();
}

}  // namespace agent::pkg::intent_agent::cache
