#ifndef AGENT_PKG_INTENT_AGENT_CACHE_DELEGATING_CACHE_H_
#define AGENT_PKG_INTENT_AGENT_CACHE_DELEGATING_CACHE_H_

// The controller manager's cache: requests of the intercepted API groups (the
// intents') go to the control-plane informer cache, every other request to
// the manager's ordinary cache. The reconcilers read intents through
// IntentReader (intent_reader.h), not through this cache. What it is still
// for is the manager's side of the intents:
//  - watches: the intent controllers' kind sources (NewIntentController in
//    common/intent_types.h) and the intent cleaner ask the manager's cache
//    for the intents' informer; GetInformer gives the control-plane informer
//    as a manager SharedInformer (SharedInformerAdapter), so that
//    controllers watch intents the way they watch cluster objects;
//  - life: the manager runs its one cache, and waits for its sync before it
//    takes part in the leader election; Run and WaitForCacheSync carry the
//    control-plane informer cache along, so that it starts, syncs and stops
//    with the manager's, and a failure of either ends both;
//  - every other group passes through to the ordinary cache, which the
//    manager's client reads (create-or-update of the applied objects).
// Get of an intent still copies it out of the control-plane cache, for a
// reader that comes through the manager's client. List, IndexField and
// ListByIndex refuse the intercepted groups: the manager's list and index
// interfaces carry unstructured objects as the API server serves them,
// while the control-plane cache holds typed intents, and nothing lists or
// indexes intents through the manager.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/pkg/intent-agent/cache/shared_informer_adapter.h"
#include "informer/pkg/cache/informer_cache.h"
#include "platform/manager/cache.h"
#include "platform/manager/scheme.h"

namespace agent::pkg::intent_agent::cache {

class DelegatingCache : public platform::manager::RemovableCache {
 public:
  // Routes the groups `intercept_groups` to `intercept_cache`, the others to
  // `default_cache`; `scheme` names the kind of a typed object that states
  // none.
  DelegatingCache(std::shared_ptr<platform::manager::Cache> default_cache,
                  std::shared_ptr<informer::pkg::cache::InformerCache> intercept_cache,
                  std::set<std::string> intercept_groups,
                  std::shared_ptr<platform::manager::Scheme> scheme);

  platform::Status Get(const platform::Context& ctx, const platform::kube::ObjectKey& key,
                       platform::kube::Object* out) override;
  platform::Result<std::vector<platform::kube::Unstructured>> List(
      const platform::Context& ctx, const platform::kube::GroupVersionKind& gvk,
      const platform::manager::ListOptions& opts) override;
  platform::Result<std::shared_ptr<platform::manager::SharedInformer>> GetInformer(
      const platform::Context& ctx, const platform::kube::GroupVersionKind& gvk) override;
  platform::Status IndexField(const platform::Context& ctx,
                              const platform::kube::GroupVersionKind& gvk, const std::string& field,
                              platform::manager::IndexFunc f) override;
  platform::Result<std::vector<platform::kube::Unstructured>> ListByIndex(
      const platform::Context& ctx, const platform::kube::GroupVersionKind& gvk,
      const std::string& field, const std::optional<std::string>& value) override;
  platform::Status RemoveInformer(const platform::Context& ctx,
                                  const platform::kube::GroupVersionKind& gvk) override;
  // Runs both caches until `ctx` ends or one of them fails; the first error.
  platform::Status Start(const platform::Context& ctx) override;
  // Start as a task: both caches' tasks side by side, no thread held while
  // they wait.
  platform::thread::Task<platform::Status> Run(const platform::Context& ctx) override;
  // True only when both caches synced; one that does not ends the other wait.
  bool WaitForCacheSync(const platform::Context& ctx) override;

  // The kind a request for `obj` is routed by: its own kind, else the one
  // the scheme knows for its type, else nothing.
  platform::kube::GroupVersionKind KindOf(const platform::kube::Object* obj) const;
  bool Intercepts(const std::string& group) const { return intercept_groups_.count(group) > 0; }

  const std::shared_ptr<informer::pkg::cache::InformerCache>& intercept_cache() const {
    return intercept_cache_;
  }

 private:
  std::shared_ptr<platform::manager::Cache> default_cache_;
  std::shared_ptr<informer::pkg::cache::InformerCache> intercept_cache_;
  std::set<std::string> intercept_groups_;
  std::shared_ptr<platform::manager::Scheme> scheme_;
  std::mutex adapters_mu_;
  std::map<platform::kube::GroupVersionKind, std::shared_ptr<SharedInformerAdapter>> adapters_;
};

}  // namespace agent::pkg::intent_agent::cache

#endif  // AGENT_PKG_INTENT_AGENT_CACHE_DELEGATING_CACHE_H_
