#ifndef PLATFORM_MANAGER_WATCH_MANAGER_H_
#define PLATFORM_MANAGER_WATCH_MANAGER_H_

// Watches of kinds chosen at run time. Each registrar owns a bounded channel;
// every change of a kind it watches, the initial listing included, arrives
// there as a generic event. A kind no registrar watches any more has its
// informer removed from the cache.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/chan/channel.h"
#include "platform/log/kv.h"
#include "platform/manager/cache.h"
#include "platform/manager/event.h"
#include "platform/manager/runnable.h"

namespace platform::manager {

class WatchManager;

class Registrar {
 public:
  // Starts delivering changes of `gvk`; watching a kind twice is harmless.
  Status AddWatch(const Context& ctx, const kube::GroupVersionKind& gvk);
  // Stops delivering `gvk`; an unwatched kind is ignored.
  Status RemoveWatch(const Context& ctx, const kube::GroupVersionKind& gvk);
  // The kinds watched now.
  std::set<kube::GroupVersionKind> Watched() const;
  const std::string& name() const { return name_; }

 private:
  friend class WatchManager;
  Registrar(WatchManager* m, std::string name, std::shared_ptr<Channel<GenericEvent>> sink)
      : m_(m), name_(std::move(name)), sink_(std::move(sink)) {}
  WatchManager* m_;
  std::string name_;
  std::shared_ptr<Channel<GenericEvent>> sink_;
};

class WatchManager : public TaskRunnable {
 public:
  WatchManager(std::shared_ptr<RemovableCache> cache, log_::KVLogger log);
  ~WatchManager() override;

  // A new registrar named `name` sending into `sink`; names are unique.
  Result<std::shared_ptr<Registrar>> NewRegistrar(const std::string& name,
                                                  std::shared_ptr<Channel<GenericEvent>> sink);

  // Runs until `ctx` ends, then drops every watch.
  thread::Task<Status> Run(const Context& ctx) override;
  // Watches are needed on every replica that has registrars.
  bool NeedLeaderElection() const override { return false; }

 private:
  friend class Registrar;
  struct Watch {
    std::shared_ptr<SharedInformer> informer;
    uint64_t handler = 0;
    CancelFunc cancel;  // ends sends blocked on a full channel
  };
  using WatchKey = std::pair<std::string, kube::GroupVersionKind>;
  Status Add(Registrar& r, const Context& ctx, const kube::GroupVersionKind& gvk);
  Status Remove(Registrar& r, const Context& ctx, const kube::GroupVersionKind& gvk);
  std::set<kube::GroupVersionKind> Watched(const std::string& registrar) const;
  // Ends every watch: its blocked sends cancelled, its handler removed.
  void RemoveAllWatches();

  std::shared_ptr<RemovableCache> cache_;
  log_::KVLogger log_;
  mutable std::mutex mu_;
  std::map<std::string, std::weak_ptr<Registrar>> registrars_;
  std::map<WatchKey, Watch> watches_;
};

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_WATCH_MANAGER_H_
