#ifndef PLATFORM_MANAGER_INFORMER_H_
#define PLATFORM_MANAGER_INFORMER_H_

// A list-and-watch mirror of one resource: an indexed store of the objects
// the API server holds, kept current by a watch, with handlers told of every
// addition, change and deletion. The store keeps each object in the compact
// form of compact.h, without field ownership, and hands out decoded copies;
// index values are computed once, when an object goes in.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/kube/client.h"
#include "platform/kube/list_watch.h"
#include "platform/kube/rest_mapper.h"
#include "platform/kube/unstructured.h"
#include "platform/log/kv.h"
#include "platform/manager/shared_informer.h"
#include "platform/thread/executor.h"

namespace platform::manager {

using ObjectPtr = std::shared_ptr<const kube::Unstructured>;

// Index values of an object (none: not indexed).
using IndexFunc = std::function<std::vector<std::string>(const kube::Unstructured&)>;

// Cuts an object down, before it is stored, to what the process reads of
// objects of its kind; it keeps the kind, name, namespace and resource
// version.
using TrimFunc = std::function<void(kube::Unstructured&)>;

// "namespace/name", or "name" for cluster-scoped objects.
using kube::ObjectKeyOf;

// The detail of a read by an index the informer does not have.
class NoIndexError : public ErrorDetail {};
// True when `s` or a cause it wraps is a read by a missing index.
bool IsNoIndex(const Status& s);

// What an informer lists and watches: by default every object of every
// namespace.
struct InformerScope {
  // Empty: every namespace.
  std::string namespace_;
  // Exact terms ("metadata.name=x"), sent as they are: the caller's own
  // constant, never outside input.
  std::string field_selector;
};

class Informer : public SharedInformer, private kube::ListWatchStore {
 public:
  // With `trim`, the store and the handlers get each object as it leaves it.
  Informer(std::shared_ptr<kube::Client> client, kube::RESTMapping mapping, log_::KVLogger log,
           InformerScope scope = {}, TrimFunc trim = {});
  Informer(const Informer&) = delete;
  Informer& operator=(const Informer&) = delete;

  // Lists and watches until `ctx` ends, listing anew after errors.
  void Run(const Context& ctx) { loop_->Run(ctx); }
  // Runs as Run does on `ex` and returns at once; `done` is posted to `ex`
  // once it has ended. The informer must outlive it.
  void Start(const Context& ctx, thread::Executor& ex, std::function<void()> done) {
    loop_->Start(ctx, ex, std::move(done));
  }

  bool HasSynced() const override;
  bool WaitForSync(const Context& ctx) const override;
  uint64_t AddEventHandler(kube::ResourceEventHandlerFuncs h) override;
  void RemoveEventHandler(uint64_t id) override;
  std::vector<SharedObject> ListObjects() const override;

  // Adds an index; fails when the name is taken.
  Status AddIndexer(const std::string& name, IndexFunc f);
  bool HasIndexer(const std::string& name) const;

  // Each read below decodes a fresh copy of what it returns.
  ObjectPtr GetByKey(const std::string& key) const;
  std::vector<ObjectPtr> List() const;
  // Objects whose index `name` holds `value`. The index reads fail with a
  // NoIndexError when the index does not exist.
  Result<std::vector<ObjectPtr>> ByIndex(const std::string& name, const std::string& value) const;
  // A copy of the object of `key`; nullopt when absent.
  std::optional<kube::Unstructured> Copy(const std::string& key) const;
  // Keys of the objects whose index `name` holds `value`.
  Result<std::set<std::string>> KeysByIndex(const std::string& name,
                                            const std::string& value) const;
  // Copies of the objects whose key passes `keep`, in key order; only those
  // are decoded.
  std::vector<kube::Unstructured> Copies(const std::function<bool(const std::string&)>& keep) const;
  // Copies of the objects whose index `name` holds `value`, or any value
  // when it is nullopt, in key order; only those are decoded. Fails when the
  // index does not exist.
  Result<std::vector<kube::Unstructured>> CopiesByIndex(
      const std::string& name, const std::optional<std::string>& value) const;

  const kube::RESTMapping& mapping() const { return mapping_; }

 private:
  // The encoded content of one object, shared so that readers decode it
  // outside the store's lock.
  using Encoded = std::shared_ptr<const std::vector<std::uint8_t>>;
  using IndexValues = std::vector<std::pair<std::uint32_t, std::string>>;
  // One stored object.
  struct Item {
    Encoded content;
    std::string resource_version;
    // Its values: (position in `indexers_`, value); none for most objects.
    IndexValues index_values;
  };

  // `obj` as the store keeps it: without field ownership, trimmed.
  ObjectPtr Compact(kube::Unstructured obj) const;
  // The loop's hooks: a listing fills the store item by item and takes
  // out what it did not hold; each watched change goes in as it comes.
  void ListStarted() override { listed_.clear(); }
  Status ListItem(kube::Unstructured& item) override;
  // Listed, so what the cache holds of it stays.
  void ListedUndecodable(const kube::Unstructured& identity) override;
  void ListCompleted() override;
  bool Watched(kube::WatchEvent& e) override;
  void Upsert(ObjectPtr obj);
  void Remove(const std::string& key, ObjectPtr last);
  // The values of `obj` in the indexes from position `first` on.
  IndexValues IndexValuesLocked(const kube::Unstructured& obj, size_t first = 0) const;
  // Files `key` under `values` (or takes it out).
  void IndexLocked(const std::string& key, const IndexValues& values, bool add);
  // The keys filed under `value` of `index`, in key order.
  template <typename F>
  static void ForEachKey(const std::set<std::pair<std::string, std::string>>& index,
                         const std::string& value, F f);
  // Tells each handler of the change of `key`. A handler that throws is
  // logged with the kind and the key, and the next one is told all the
  // same: the store has changed, and no relist tells of it again.
  void Notify(const std::string& key,
              const std::function<void(const kube::ResourceEventHandlerFuncs&)>& f);
  // The stored resource version of `key`; nullopt when absent.
  std::optional<std::string> ResourceVersionOf(const std::string& key) const;
  std::vector<std::string> Keys() const;
  // The encoded contents of every object, in key order.
  std::vector<Encoded> Contents() const;

  std::shared_ptr<kube::Client> client_;
  kube::RESTMapping mapping_;
  log_::KVLogger log_;
  InformerScope scope_;
  TrimFunc trim_;

  mutable std::mutex mu_;  // the store and indexes
  mutable std::condition_variable synced_cv_;
  std::map<std::string, Item> items_;
  // In the order they were added, which `Item::index_values` follows.
  std::vector<std::pair<std::string, IndexFunc>> indexers_;
  // index name -> (value, key) pairs: one node an indexed object, keys of a
  // value in key order.
  std::map<std::string, std::set<std::pair<std::string, std::string>>> indexes_;
  bool synced_ = false;
  // The loop's steps only: the keys the listing under way held.
  std::set<std::string> listed_;

  std::mutex dispatch_mu_;  // handlers; held across a store change and its notification
  std::map<uint64_t, kube::ResourceEventHandlerFuncs> handlers_;
  uint64_t next_handler_ = 1;

  // Last: it runs over everything above.
  std::unique_ptr<kube::ListWatch> loop_;
};

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_INFORMER_H_
