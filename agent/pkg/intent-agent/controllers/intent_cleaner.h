#ifndef AGENT_PKG_INTENT_AGENT_CONTROLLERS_INTENT_CLEANER_H_
#define AGENT_PKG_INTENT_AGENT_CONTROLLERS_INTENT_CLEANER_H_

// The intent cleaner: a periodic pass over the objects intents applied in
// this cluster that deletes the ones duplicating another object of the same
// intent. The intent reconciler uses its listing to find the object of a
// withdrawn intent.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/intent-agent/common/cluster_uid.h"
#include "agent/pkg/intent-agent/common/detach_lock.h"
#include "agent/pkg/intent-agent/kind/keeper.h"
#include "platform/kube/unstructured.h"
#include "platform/manager/client.h"
#include "platform/log/kv.h"
#include "platform/manager/runnable.h"

namespace agent::pkg::intent_agent::controllers {

// Production interval between passes.
inline constexpr std::chrono::minutes kIntentCleanerInterval{30};
// Bound of one cache read or list: a kind that never syncs fails with its
// name instead of stalling the caller.
inline constexpr std::chrono::seconds kCacheWaitBound{30};

// Intent ID to the one applied object kept for it.
using intentsMap = std::map<std::string, platform::kube::Unstructured>;

// What actualIntents finds.
struct ActualIntents {
  intentsMap intents;
  // Duplicates to delete, in the order found.
  std::vector<platform::kube::Unstructured> garbage;
};

class IntentCleaner : public platform::manager::Runnable {
 public:
  std::shared_ptr<platform::manager::Client> Client;
  std::shared_ptr<kind::Keeper> Keeper;
  std::chrono::milliseconds Interval{kIntentCleanerInterval};
  platform::log_::KVLogger Log;
  std::string ClusterUID;
  // Empty: the UID is not refreshed.
  common::UpdateClusterMetadataFunc UpdateClusterUIDFunc;
  // Null: passes never wait for a detach. While set, passes are skipped:
  // nothing is deleted during a detach.
  std::shared_ptr<common::DetachLock> DetachLock;
  std::chrono::milliseconds CacheWait{kCacheWaitBound};

  // Logs "starting intent cleaner", runs one pass per Interval (none at
  // start, never two at once) until `ctx` ends, logs "shutting down intent
  // cleaner"; never fails.
  platform::Status Start(const platform::Context& ctx) override;

  // One pass; failures are logged.
  void Run(const platform::Context& ctx);

  // The applied objects of this cluster: those whose "cluster-uid"
  // annotation is ClusterUID and that carry an IntentID.
  platform::Result<ActualIntents> actualIntents(const platform::Context& ctx);

  // Deletes `garbage` in order; stops at the first failure other than not
  // found.
  platform::Status cleanIntents(const platform::Context& ctx,
                                const std::vector<platform::kube::Unstructured>& garbage);

  // Whether `obj` is the object the body of intent `id` names.
  platform::Result<bool> validateIntent(const platform::Context& ctx, const std::string& id,
                                        const platform::kube::Unstructured& obj);
};

}  // namespace agent::pkg::intent_agent::controllers

#endif  // AGENT_PKG_INTENT_AGENT_CONTROLLERS_INTENT_CLEANER_H_
