#ifndef PLATFORM_MANAGER_CACHE_H_
#define PLATFORM_MANAGER_CACHE_H_

// The manager's shared cache: one informer per kind, made on first use, that
// every controller and reader of the process shares.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/kube/client.h"
#include "platform/kube/rest_mapper.h"
#include "platform/log/kv.h"
#include "platform/manager/informer.h"
#include "platform/manager/latch.h"
#include "platform/manager/reader.h"
#include "platform/manager/scheme.h"
#include "platform/thread/pool.h"
#include "platform/thread/task.h"

namespace platform::manager {

class Cache : public Reader {
 public:
  // The informer of `gvk`, made (and started, once the cache runs) on first
  // use.
  virtual Result<std::shared_ptr<SharedInformer>> GetInformer(
      const Context& ctx, const kube::GroupVersionKind& gvk) = 0;
  // Adds an index of `field` on `gvk`; field selectors on it then use it.
  virtual Status IndexField(const Context& ctx, const kube::GroupVersionKind& gvk,
                            const std::string& field, IndexFunc f) = 0;
  // Copies of the objects of `gvk` that the index of `field` files under
  // `value` (under any value when it is nullopt), in key order. The value is
  // looked up as it is, never parsed as a selector. Fails when no index of
  // `field` was added for `gvk`, and before the cache runs.
  virtual Result<std::vector<kube::Unstructured>> ListByIndex(
      const Context& ctx, const kube::GroupVersionKind& gvk, const std::string& field,
      const std::optional<std::string>& value) = 0;
  // Runs the informers until `ctx` ends.
  virtual Status Start(const Context& ctx) = 0;
  // What the manager runs: by default Start, on the thread that runs the
  // task; a cache whose wait holds no thread runs it as a task and Start
  // as this task run inline. `ctx` outlives the task.
  virtual thread::Task<Status> Run(const Context& ctx);
  // True once every informer made so far has synced; false when `ctx` ended.
  virtual bool WaitForCacheSync(const Context& ctx) = 0;
};

// A cache whose informers can be stopped and dropped at run time.
class RemovableCache : public Cache {
 public:
  // Stops the informer of `gvk` (its handlers hear nothing more) and forgets
  // it; a later use makes a new one. Unknown kinds are ignored.
  virtual Status RemoveInformer(const Context& ctx, const kube::GroupVersionKind& gvk) = 0;
};

// "the cache is not started, can not read objects".
Status CacheNotStarted();

class InformerCache : public RemovableCache {
 public:
  // The informers of the kinds in `trims` keep their objects trimmed.
  InformerCache(std::shared_ptr<kube::Client> client, std::shared_ptr<kube::RESTMapper> mapper,
                std::shared_ptr<Scheme> scheme, log_::KVLogger log,
                std::map<kube::GroupVersionKind, TrimFunc> trims = {});
  ~InformerCache() override;

  Status Get(const Context& ctx, const kube::ObjectKey& key, kube::Object* out) override;
  Result<std::vector<kube::Unstructured>> List(const Context& ctx,
                                               const kube::GroupVersionKind& gvk,
                                               const ListOptions& opts) override;
  Result<std::shared_ptr<SharedInformer>> GetInformer(const Context& ctx,
                                                      const kube::GroupVersionKind& gvk) override;
  // GetInformer's informer as what it is: an API-server mirror of `gvk`.
  Result<std::shared_ptr<Informer>> KubeInformer(const Context& ctx,
                                                 const kube::GroupVersionKind& gvk);
  Status IndexField(const Context& ctx, const kube::GroupVersionKind& gvk, const std::string& field,
                    IndexFunc f) override;
  Result<std::vector<kube::Unstructured>> ListByIndex(
      const Context& ctx, const kube::GroupVersionKind& gvk, const std::string& field,
      const std::optional<std::string>& value) override;
  Status Start(const Context& ctx) override;
  thread::Task<Status> Run(const Context& ctx) override;
  bool WaitForCacheSync(const Context& ctx) override;
  Status RemoveInformer(const Context& ctx, const kube::GroupVersionKind& gvk) override;

 private:
  // None kept at rest (one starts for a loop's next step and ends after
  // five idle seconds), up to four while listings run side by side (at
  // start): a loop holds one while it lists, or hands an event to the
  // handlers, which only queue work.
  static constexpr thread::PoolOptions kLoopThreads{.min_threads = 0,
                                                    .max_threads = 4,
                                                    .idle_exit = std::chrono::seconds(5),
                                                    .name = "cache-informers"};
  struct Entry {
    std::shared_ptr<Informer> informer;
    CancelFunc cancel;
    // Set once its started loop has ended; none before it starts.
    std::shared_ptr<Latch> ended;
  };
  void StartLocked(Entry& e);
  // Ends the entry's loop and waits for it (outside the lock: a handler
  // that reads the cache takes it).
  static void Stop(Entry& e);
  // The informer of `gvk`, synced; fails before Start.
  Result<std::shared_ptr<Informer>> SyncedInformer(const Context& ctx,
                                                   const kube::GroupVersionKind& gvk);

  std::shared_ptr<kube::Client> client_;
  std::shared_ptr<kube::RESTMapper> mapper_;
  std::shared_ptr<Scheme> scheme_;
  log_::KVLogger log_;
  const std::map<kube::GroupVersionKind, TrimFunc> trims_;
  std::mutex mu_;
  std::map<kube::GroupVersionKind, std::unique_ptr<Entry>> informers_;
  std::optional<Context> run_ctx_;
  // The informers' loops run on these: a quiet watch holds none. Declared
  // last, so that it goes first, after the destructor has ended every loop
  // (what is still queued then runs and finds nothing to do).
  thread::Pool loops_{kLoopThreads};
};

// The index name field selectors use for `field`.
std::string FieldIndexName(const std::string& field);

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_CACHE_H_
