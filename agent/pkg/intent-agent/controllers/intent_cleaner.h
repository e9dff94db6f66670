#ifndef AGENT_PKG_INTENT_AGENT_CONTROLLERS_INTENT_CLEANER_H_
#define AGENT_PKG_INTENT_AGENT_CONTROLLERS_INTENT_CLEANER_H_

// The intent cleaner: a periodic pass over the objects intents applied in
// this cluster that deletes the ones duplicating another object of the same
// intent. Its first pass after a start also deletes what intents withdrawn
// while the process was down left, in every kind an intent could have
// applied: the reconcilers see only the kinds applied since the start.

#include <chrono>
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
#include "platform/manager/client.h"
#include "platform/manager/runnable.h"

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

// Timing of the cleaner; the defaults are the production values.
struct IntentCleanerOptions {
  // Between passes.
  std::chrono::milliseconds interval{kIntentCleanerInterval};
  // Bound of each cache read or list.
  std::chrono::milliseconds cache_wait{kCacheWaitBound};
  // Bound of the first pass's listing of one kind from the API server.
  std::chrono::milliseconds sweep_list_wait{std::chrono::minutes(2)};
};

class IntentCleaner : public platform::manager::Runnable {
 public:
  // Takes the client, logger, keeper, cluster UID and its refresh, and the
  // detach lock of `deps`. While the lock is set, passes are skipped:
  // nothing is deleted during a detach.
  explicit IntentCleaner(const Dependencies& deps, IntentCleanerOptions options = {});

  // Logs "starting intent cleaner", runs one pass per interval (none at
  // start, never two at once) until `ctx` ends, logs "shutting down intent
  // cleaner"; never fails.
  platform::Status Start(const platform::Context& ctx) override;

  // One pass; failures are logged. Until a pass has swept every kind
  // (DeleteWithdrawn), each pass sweeps first.
  void Run(const platform::Context& ctx);

  // Lists every kind an intent could have applied (kind::KindsToSweep) and
  // the managed Secrets from the API server, and deletes each object of this
  // cluster whose IntentID names no intent in the cache, each only while it
  // is as listed; a managed Secret marked to be retained stays. Fails,
  // after trying the others, when a kind could not be listed or an object
  // not checked or deleted.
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
  std::shared_ptr<platform::manager::Client> client_;
  std::shared_ptr<kind::Keeper> keeper_;
  platform::log_::KVLogger log_;
  std::string cluster_uid_;
  common::UpdateClusterMetadataFunc update_cluster_uid_;
  std::shared_ptr<common::DetachLock> detach_lock_;
  IntentCleanerOptions options_;
  // Whether a pass has swept every kind since the start.
  bool swept_ = false;
};

}  // namespace agent::pkg::intent_agent::controllers

#endif  // AGENT_PKG_INTENT_AGENT_CONTROLLERS_INTENT_CLEANER_H_
