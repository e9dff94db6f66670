#ifndef AGENT_PKG_INTENT_AGENT_CONTROLLERS_DETACHCONFIG_CONTROLLER_H_
#define AGENT_PKG_INTENT_AGENT_CONTROLLERS_DETACHCONFIG_CONTROLLER_H_

// The detach reconciler: a DetachConfig for this cluster puts all intent
// work on hold (the detach lock), waits until no gated reconcile is in
// flight and the other extensions it lists have finished, runs the clean-up
// functions and reports the outcome in the DetachConfig's status.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/intent-agent/common/cluster_uid.h"
#include "agent/pkg/intent-agent/common/detach_lock.h"
#include "intents/pkg/apis/intents/v1alpha1/types.h"
#include "platform/log/kv.h"
#include "platform/manager/manager.h"

namespace agent::pkg::intent_agent::controllers {

// The agent's own extension in a DetachConfig.
inline constexpr char kAgentExtension[] = "agent";

class DetachConfigReconciler;

// A clean-up step of the detach, given the reconciler (for its client and
// logger) and the DetachConfig being handled.
using CleanupFunc =
    std::function<platform::Status(const platform::Context&, DetachConfigReconciler&,
                                   const intents::pkg::apis::intents::v1alpha1::DetachConfig&)>;

class DetachConfigReconciler : public platform::manager::Reconciler,
                               public std::enable_shared_from_this<DetachConfigReconciler> {
 public:
  // Reads, deletes and writes the status of DetachConfigs.
  std::shared_ptr<platform::manager::Client> Client;
  platform::log_::KVLogger Log;
  std::shared_ptr<platform::manager::Scheme> Scheme;
  // This cluster's UID, kept current by the refresh.
  std::string ClusterUID;
  // Run in order once every other listed extension has finished.
  std::vector<CleanupFunc> CleanupFuncs;
  std::shared_ptr<common::DetachLock> DetachLock;
  // Empty: the UID is not refreshed.
  common::UpdateClusterMetadataFunc UpdateClusterUIDFunc;

  // Registers "detachconfig" (one worker) for the DetachConfig kind; the
  // controller shares ownership of this reconciler.
  platform::Status SetupWithManager(platform::manager::Manager& mgr);

  // Never asks for a requeue; an error is retried with back-off.
  platform::Result<platform::manager::ReconcileResult> Reconcile(
      const platform::Context& ctx, const platform::manager::Request& req) override;
};

}  // namespace agent::pkg::intent_agent::controllers

#endif  // AGENT_PKG_INTENT_AGENT_CONTROLLERS_DETACHCONFIG_CONTROLLER_H_
