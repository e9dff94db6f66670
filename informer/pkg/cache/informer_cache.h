#ifndef INFORMER_PKG_CACHE_INFORMER_CACHE_H_
#define INFORMER_PKG_CACHE_INFORMER_CACHE_H_

// A cache over control-plane objects that reads like the controller
// manager's own: one generic informer per kind, made on the first request
// that names the kind, fed by the kind's lister-watcher from a client
// factory.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include "informer/pkg/cache/informer.h"
#include "informer/pkg/client/client_map.h"
#include "platform/context/context.h"
#include "platform/kube/gvk.h"
#include "platform/kube/object.h"
#include "platform/thread/group.h"
#include "platform/thread/task.h"

namespace informer::pkg::cache {

using platform::kube::GroupVersionKind;

// One requirement of a field selector ("metadata.name=x").
struct FieldRequirement {
  std::string field;
  // "=", "==" or "!=".
  std::string op;
  std::string value;
};

struct CacheListOptions {
  std::string namespace_;
  // Equality terms; every one must match.
  std::map<std::string, std::string> label_selector;
  std::vector<FieldRequirement> field_selector;
};

// Raw values of a field of an object, for a field index.
using FieldExtractor = std::function<std::vector<std::string>(const platform::kube::Object&)>;

// The informer of a kind and a reader over its store.
struct MapEntry {
  std::shared_ptr<GenericInformer> informer;
  GroupVersionKind gvk;
  platform::Context stop = platform::Context::Background();
  platform::CancelFunc stop_fn;
};

class InformerCache;
using CacheOption = std::function<void(InformerCache&)>;

CacheOption WithCacheLogger(platform::log_::KVLogger logger);
CacheOption WithInformerOptions(std::vector<Option> opts);
CacheOption WithInformerOptionsByGVK(GroupVersionKind gvk, std::vector<Option> opts);

class InformerCache {
 public:
  InformerCache(std::shared_ptr<client::ClientFactory> factory,
                const std::vector<CacheOption>& options);
  ~InformerCache();
  InformerCache(const InformerCache&) = delete;
  InformerCache& operator=(const InformerCache&) = delete;

  // A copy of the object of `gvk` under `key`; a missing one is a Kubernetes
  // NotFound error. Once the cache runs it waits for the kind's first sync
  // (failing when `ctx` ends first), so "not found" is never an empty store's
  // answer; before then it reads the store as it is.
  platform::Result<std::unique_ptr<platform::kube::Object>> Get(
      const platform::Context& ctx, const GroupVersionKind& gvk,
      const platform::kube::ObjectKey& key);
  // Get into a typed target, whose kind is the one it reports.
  template <typename T>
  platform::Status Get(const platform::Context& ctx, const platform::kube::ObjectKey& key,
                       T* target);
  // Copies of the objects of the list kind's item kind (`list_gvk` must end
  // in "List") that match `opts`, after the first sync as Get.
  platform::Result<std::vector<std::unique_ptr<platform::kube::Object>>> List(
      const platform::Context& ctx, const GroupVersionKind& list_gvk, const CacheListOptions& opts);
  // The kind's informer, waiting for its first sync once the cache runs.
  platform::Result<std::shared_ptr<GenericInformer>> GetInformerForKind(
      const platform::Context& ctx, const GroupVersionKind& gvk);
  // The kind's informer without waiting.
  platform::Result<std::shared_ptr<GenericInformer>> GetInformerNonBlocking(
      const GroupVersionKind& gvk);
  // Adds the index "field:" + field to the kind's informer.
  platform::Status IndexField(const platform::Context& ctx, const GroupVersionKind& gvk,
                              const std::string& field, FieldExtractor extract);
  // Runs every informer until `ctx` ends, and returns once all have stopped.
  platform::Status Start(const platform::Context& ctx);
  // Start as a task that holds no thread until `ctx` ends; `ctx` outlives
  // it.
  platform::thread::Task<platform::Status> Run(const platform::Context& ctx);
  // True once every informer present has synced; false when `ctx` ends first.
  bool WaitForCacheSync(const platform::Context& ctx);
  // Stops and forgets the kind's informer.
  platform::Status Remove(const GroupVersionKind& gvk);
  // True once Start has begun.
  bool Started();
  // Not supported.
  platform::Status RemoveInformer(const platform::Context& ctx, const GroupVersionKind& gvk);

 private:
  friend CacheOption WithCacheLogger(platform::log_::KVLogger logger);
  friend CacheOption WithInformerOptions(std::vector<Option> opts);
  friend CacheOption WithInformerOptionsByGVK(GroupVersionKind gvk, std::vector<Option> opts);

  platform::Result<std::shared_ptr<MapEntry>> EntryForKind(const platform::Context& ctx,
                                                           const GroupVersionKind& gvk, bool block);
  void StartEntryLocked(const std::shared_ptr<MapEntry>& e, const char* context);
  // Waits until the informer of a started entry has listed once; fails when
  // `ctx`, the entry or the cache ends first.
  platform::Status WaitForEntrySync(const platform::Context& ctx, const MapEntry& entry);

  std::shared_mutex lock_;
  std::map<GroupVersionKind, std::shared_ptr<MapEntry>> informers_by_gvk_;
  std::optional<platform::Context> stop_;
  bool started_ = false;
  std::shared_ptr<client::ClientFactory> client_factory_;
  platform::log_::KVLogger logger_;
  std::vector<Option> informer_opts_;
  std::map<GroupVersionKind, std::vector<Option>> informer_opts_by_gvk_;
  // The informers' threads; they run on the cache's and their own stop.
  platform::thread::Group informers_{platform::Context::Background()};
};

// "cache had type STORED, but TARGET was asked for", with both objects'
// type names.
platform::Status TypeMismatch(const platform::kube::Object& stored,
                              const platform::kube::Object& target);

template <typename T>
platform::Status InformerCache::Get(const platform::Context& ctx,
                                    const platform::kube::ObjectKey& key, T* target) {
  if (target == nullptr) return platform::Status::Error("nil target object");
  auto copy = Get(ctx, target->GetObjectKind(), key);
  if (!copy.ok()) return copy.status();
  auto* typed = dynamic_cast<T*>(copy->get());
  if (typed == nullptr || typeid(*typed) != typeid(*target)) return TypeMismatch(**copy, *target);
  *target = std::move(*typed);
  return {};
}

}  // namespace informer::pkg::cache

#endif  // INFORMER_PKG_CACHE_INFORMER_CACHE_H_
