#ifndef AGENT_PKG_INTENT_AGENT_CONTROLLERS_DETACHCONFIG_CONTROLLER_H_
#define AGENT_PKG_INTENT_AGENT_CONTROLLERS_DETACHCONFIG_CONTROLLER_H_

// The detach reconciler: a DetachConfig for this cluster puts all intent
// work on hold (the detach lock), waits until no gated reconcile is in
// flight and the other extensions it lists have finished, runs the clean-up
// functions and reports the outcome in the DetachConfig's status.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/pkg/intent-agent/common/cluster_uid.h"
#include "agent/pkg/intent-agent/common/detach_lock.h"
#include "agent/pkg/intent-agent/controllers/dependencies.h"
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
  // Takes the client, logger, cluster UID and its refresh, and the detach
  // lock of `deps`; `cleanups` run in order once every other listed
  // extension has finished.
  DetachConfigReconciler(const Dependencies& deps, std::vector<CleanupFunc> cleanups);

  // The client that reads, deletes and writes the status of DetachConfigs,
  // for the clean-up steps.
  platform::manager::Client& client() const { return *client_; }
  // The reconciler's logger, for the clean-up steps.
  const platform::log_::KVLogger& log() const { return log_; }

  // Registers "detachconfig" (one worker) for the DetachConfig kind; the
  // controller shares ownership of this reconciler.
  platform::Status SetupWithManager(platform::manager::Manager& mgr);

  // Never asks for a requeue; an error is retried with back-off.
  platform::Result<platform::manager::ReconcileResult> Reconcile(
      const platform::Context& ctx, const platform::manager::Request& req) override;

 private:
  // The steps of Reconcile, in order.
  // Leaves a DetachConfig of another cluster that an intent applied, and
  // deletes any other.
  platform::Status DropForeign(const platform::Context& ctx,
                               const intents::pkg::apis::intents::v1alpha1::DetachConfig& dc,
                               const platform::log_::KVLogger& log);
  // Writes the status with the agent's entry (added when missing) and
  // returns the entry's index; nullopt when the agent's detach succeeded
  // already.
  platform::Result<std::optional<size_t>> OpenAgentEntry(
      const platform::Context& ctx, intents::pkg::apis::intents::v1alpha1::DetachConfig* dc,
      const platform::log_::KVLogger& log);
  // Reports the agent's entry Pending while one of `others` has not
  // succeeded, else runs the clean-ups and reports Failed or Succeeded.
  platform::Status Detach(const platform::Context& ctx,
                          intents::pkg::apis::intents::v1alpha1::DetachConfig* dc, size_t agent,
                          const std::vector<std::string>& others,
                          const platform::log_::KVLogger& log);

  std::shared_ptr<platform::manager::Client> client_;
  platform::log_::KVLogger log_;
  // This cluster's UID, kept current by the refresh.
  std::string cluster_uid_;
  std::vector<CleanupFunc> cleanups_;
  std::shared_ptr<common::DetachLock> detach_lock_;
  common::UpdateClusterMetadataFunc update_cluster_uid_;
};

}  // namespace agent::pkg::intent_agent::controllers

#endif  // AGENT_PKG_INTENT_AGENT_CONTROLLERS_DETACHCONFIG_CONTROLLER_H_
