#ifndef AGENT_PKG_INTENT_AGENT_CONTROLLERS_INTENT_CLEANER_H_
#define AGENT_PKG_INTENT_AGENT_CONTROLLERS_INTENT_CLEANER_H_

// The intent cleaner: a periodic pass over the objects intents applied in
// this cluster. Each pass deletes what withdrawn intents left, in every kind
// an intent could have applied (the reconcilers see only the kinds applied
// since the start, and a withdrawal they missed, while the process was down
// or of an intent that never synced since, is found only here), then the
// objects duplicating another object of the same intent.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/intent-agent/common/cluster_uid.h"
#include "agent/pkg/intent-agent/common/detach_lock.h"
#include "agent/pkg/intent-agent/controllers/dependencies.h"
#include "agent/pkg/intent-agent/kind/keeper.h"
#include "platform/kube/unstructured.h"
#include "platform/log/kv.h"
#include "platform/manager/cache.h"
#include "platform/manager/client.h"
#include "platform/manager/manager.h"
#include "platform/manager/runnable.h"
#include "platform/thread/task.h"

namespace agent::pkg::intent_agent::controllers {

// Production interval between passes.
inline constexpr std::chrono::minutes kIntentCleanerInterval{30};
// Bound of one cache read or list: a kind that never syncs fails with its
// name instead of stalling the caller.
inline constexpr std::chrono::seconds kCacheWaitBound{30};

// Intent ID to the one applied object kept for it.
using IntentsMap = std::map<std::string, platform::kube::Unstructured>;

// What ListActualIntents finds.
struct ActualIntents {
  IntentsMap intents;
  // Duplicates to delete, in the order found.
  std::vector<platform::kube::Unstructured> garbage;
};

// Timing and sizes of the cleaner; the defaults are the production values.
struct IntentCleanerOptions {
  // Between passes.
  std::chrono::milliseconds interval{kIntentCleanerInterval};
  // Bound of each cache read or list, and of each delete.
  std::chrono::milliseconds cache_wait{kCacheWaitBound};
  // Bound of each page of a sweep's listing from the API server: a kind of
  // any size is swept, one page at a time.
  std::chrono::milliseconds sweep_page_wait{std::chrono::minutes(1)};
  // Objects per page of a sweep's listing of a kind; what a page leaves to
  // delete is deleted before the next page is read.
  int64_t sweep_page_size = 500;
};

class IntentCleaner : public std::enable_shared_from_this<IntentCleaner> {
 public:
  // Takes the client, intent reader, logger, keeper, cluster UID and its
  // refresh, and the detach lock of `deps`. While the lock is set, passes
  // are skipped: nothing is deleted during a detach.
  explicit IntentCleaner(const Dependencies& deps, IntentCleanerOptions options = {});

  // Takes the manager's cache (whose intents Start waits for) and adds the
  // cleaner to the manager.
  platform::Status SetupWithManager(platform::manager::Manager& mgr);

  // Logs "starting intent cleaner", waits until the cache has listed the
  // intents (when SetupWithManager gave it one), runs a pass at once and
  // then one per interval (never two at once) until `ctx` ends, logs
  // "shutting down intent cleaner"; never fails.
  platform::Status Start(const platform::Context& ctx);
  // Start as a task, which holds no thread between passes: what the
  // manager runs. `ctx` outlives it.
  platform::thread::Task<platform::Status> Serve(const platform::Context& ctx);

  // One pass: DeleteWithdrawn, then the duplicates; failures are logged.
  void Run(const platform::Context& ctx);

  // Lists every kind an intent could have applied (those of the intent
  // CRD groups' CRDs as the API server lists them, and
  // kind::KindsToSweep) and the managed Secrets from the API server, page
  // by page, and deletes each object of this cluster whose IntentID names no
  // intent in the cache, looked up when its page is read and again just
  // before its delete, each only while it is as listed; a managed Secret
  // marked to be retained stays. Judges nothing before the cache has listed
  // the intents. Fails, after trying the others, when a kind could not be
  // listed or an object not checked or deleted.
  platform::Status DeleteWithdrawn(const platform::Context& ctx);

  // The applied objects of this cluster: those whose "cluster-uid"
  // annotation is the cluster UID and that carry an IntentID.
  platform::Result<ActualIntents> ListActualIntents(const platform::Context& ctx);

  // Deletes `garbage` in order; stops at the first failure other than not
  // found.
  platform::Status CleanIntents(const platform::Context& ctx,
                                const std::vector<platform::kube::Unstructured>& garbage);

  // Whether `obj` is the object the body of intent `id` names.
  platform::Result<bool> ValidateIntent(const platform::Context& ctx, const std::string& id,
                                        const platform::kube::Unstructured& obj);

 private:
  // What a delete of a listed object needs, and its intent.
  struct Listed {
    std::string name;
    std::string ns;
    std::string uid;
    std::string resource_version;
    std::string intent_id;
  };

  // OK once the cache has listed the intents (at once without a cache).
  platform::Status IntentsSynced(const platform::Context& ctx);
  // Every kind a sweep lists, each once: those of the intent CRD groups'
  // CRDs, then the keeper's. A CRD listing that fails leaves the keeper's
  // and the error.
  std::vector<platform::kube::GroupVersionKind> KindsToSweep(const platform::Context& ctx,
                                                             platform::Status* failed);
  // The sweep of one kind (objects matching `label_selector`); the first
  // failure goes to `fail`. A page that cannot be read or an intent that
  // cannot be looked up leaves the rest of the kind to the next pass.
  // Returns an error only during a detach, which stops the sweep.
  platform::Status SweepKind(const platform::Context& ctx,
                             const platform::kube::GroupVersionKind& gvk,
                             const std::string& label_selector,
                             const std::function<void(platform::Status)>& fail);
  // Whether intent `id` is in the cache; NotFound means withdrawn.
  platform::Status LookUpIntent(const platform::Context& ctx, const std::string& id);

  std::shared_ptr<platform::manager::Client> client_;
  std::shared_ptr<cache::IntentReader> intents_;
  std::shared_ptr<kind::Keeper> keeper_;
  platform::log_::KVLogger log_;
  std::string cluster_uid_;
  common::UpdateClusterMetadataFunc update_cluster_uid_;
  std::shared_ptr<common::DetachLock> detach_lock_;
  IntentCleanerOptions options_;
  // Null (a cleaner no manager set up): the intents are not waited for.
  std::shared_ptr<platform::manager::Cache> cache_;
};

}  // namespace agent::pkg::intent_agent::controllers

#endif  // AGENT_PKG_INTENT_AGENT_CONTROLLERS_INTENT_CLEANER_H_
