/*
 * Feeds a controller's queue from an informer or from a channel. In both cases an event first
 * passes the predicates and then goes to the handler, which is given the queue to add to. The
 * informer source works through callbacks on the informer's thread, the channel source through a
 * receiving loop in a group of its own. The queue is held by address, so it must outlive the
 * source or its Stop.
 */
#include "platform/manager/source.h"

#include <optional>

#include "platform/thread/group.h"

namespace platform::manager {
namespace {

class KindSource : public Source {
 public:
  KindSource(std::shared_ptr<Cache> cache, kube::GroupVersionKind gvk,
             std::shared_ptr<EventHandler> handler, std::vector<Predicate> predicates)
      : cache_(std::move(cache)),
        gvk_(std::move(gvk)),
        handler_(std::move(handler)),
        predicates_(std::move(predicates)) {}
  ~KindSource() override { Stop(); }

  Status Start(const Context& ctx, RateLimitingQueue& q) override {
    auto inf = cache_->GetInformer(ctx, gvk_);
    // On failure informer_ stays null, which makes WaitForSync return false and Stop do nothing.
    if (!inf.ok()) return inf.status();
    informer_ = *inf;
    kube::ResourceEventHandlerFuncs h;
    // The callbacks capture these local copies by value, not `this`, so they don't reach into the
    // source's members.
    auto handler = handler_;
    auto preds = predicates_;
    RateLimitingQueue* queue = &q;
    Context run = ctx;
    h.on_add = [=](const SharedObject& o) {
      CreateEvent e{o};
      if (PassesAll(preds, e)) handler->Create(run, e, *queue);
    };
    h.on_update = [=](const SharedObject& a, const SharedObject& b) {
      UpdateEvent e{a, b};
      if (PassesAll(preds, e)) handler->Update(run, e, *queue);
    };
    h.on_delete = [=](const SharedObject& o) {
      DeleteEvent e{o, false};
      if (PassesAll(preds, e)) handler->Delete(run, e, *queue);
    };
    id_ = informer_->AddEventHandler(std::move(h));
    return Status();
  }

  bool WaitForSync(const Context& ctx) override { return informer_ && informer_->WaitForSync(ctx); }

  void Stop() override {
    // A zero id_ means no handler is registered, so Stop can run before Start and again from the
    // destructor. This relies on AddEventHandler never returning 0.
    if (informer_ && id_) informer_->RemoveEventHandler(id_);
    id_ = 0;
  }

 private:
  std::shared_ptr<Cache> cache_;
  kube::GroupVersionKind gvk_;
  std::shared_ptr<EventHandler> handler_;
  std::vector<Predicate> predicates_;
  std::shared_ptr<SharedInformer> informer_;
  uint64_t id_ = 0;
};

class ChanSource : public Source {
 public:
  ChanSource(std::shared_ptr<Channel<GenericEvent>> ch, std::shared_ptr<EventHandler> handler,
             std::vector<Predicate> predicates)
      : ch_(std::move(ch)), handler_(std::move(handler)), predicates_(std::move(predicates)) {}
  ~ChanSource() override { Stop(); }

  Status Start(const Context& ctx, RateLimitingQueue& q) override {
    if (!ch_) return Status::Error("must specify a channel for the channel source");
    group_.emplace(ctx);
    // The loop uses `this` and `q` by reference, so both must stay alive until Stop has waited for
    // it.
    group_->Go([this, &q] {
      const Context& c = group_->context();
      while (auto e = ch_->Receive(c)) {
        if (PassesAll(predicates_, *e)) handler_->Generic(c, *e, q);
      }
      return Status();
    });
    return Status();
  }
  // A channel has no first listing to wait for.
  bool WaitForSync(const Context&) override { return true; }
  void Stop() override {
    if (!group_) return;
    // Cancel must come before Wait: the loop may be blocked in Receive on an open channel, and
    // Wait would then not return.
    group_->Cancel();
    group_->Wait().IgnoreError();  // the receiving loop returns no error
  }

 private:
  std::shared_ptr<Channel<GenericEvent>> ch_;
  std::shared_ptr<EventHandler> handler_;
  std::vector<Predicate> predicates_;
  std::optional<platform::thread::Group> group_;
};

}  // namespace

// Nothing is registered with the cache until Start.
std::unique_ptr<Source> Kind(std::shared_ptr<Cache> cache, kube::GroupVersionKind gvk,
                             std::shared_ptr<EventHandler> handler,
                             std::vector<Predicate> predicates) {
  return std::make_unique<KindSource>(std::move(cache), std::move(gvk), std::move(handler),
                                      std::move(predicates));
}

// A null `ch` is accepted here and reported by Start.
std::unique_ptr<Source> ChannelSource(std::shared_ptr<Channel<GenericEvent>> ch,
                                      std::shared_ptr<EventHandler> handler,
                                      std::vector<Predicate> predicates) {
  return std::make_unique<ChanSource>(std::move(ch), std::move(handler), std::move(predicates));
}

}  // namespace platform::manager
