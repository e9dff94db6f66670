#ifndef AGENT_PKG_INTENT_AGENT_CONTROLLERS_REMOTE_RESOURCE_CONTROLLER_H_
#define AGENT_PKG_INTENT_AGENT_CONTROLLERS_REMOTE_RESOURCE_CONTROLLER_H_

// The remote-resource-action reconciler: the control plane asks for one
// Kubernetes call in this cluster (get, create, update, patch, delete, or a
// service-account token) and gets its result back as the intent's status,
// exactly once per intent.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/pkg/intent-agent/adapter/intent.h"
#include "agent/pkg/intent-agent/client/intent_client.h"
#include "agent/pkg/intent-agent/common/detach_lock.h"
#include "agent/pkg/intent-agent/common/raw_extension.h"
#include "agent/pkg/intent-agent/common/token_secret_guard.h"
#include "agent/pkg/intent-agent/controllers/dependencies.h"
#include "intents/pkg/apis/intents/v1alpha1/types.h"
#include "platform/kube/client.h"
#include "platform/kube/unstructured.h"
#include "platform/log/kv.h"
#include "platform/manager/manager.h"

namespace agent::pkg::intent_agent::controllers {

// The annotation of a service account that sets the lifetime of the token
// asked for.
inline constexpr char kTokenExpirationAnnotation[] = "token-expiration-duration";

// Time and concurrency; the defaults are the production values.
struct RemoteResourceOptions {
  // One deadline for every read, call and status write of a reconcile.
  std::chrono::milliseconds reconcile_timeout{std::chrono::seconds(30)};
  int max_concurrent_reconciles = 10;
  // Lifetime of a token when the service account does not set one.
  std::chrono::seconds default_token_expiration{86400};
  // The creation time written into the Secret that carries a token.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

class RemoteResourceReconciler : public platform::manager::Reconciler,
                                 public std::enable_shared_from_this<RemoteResourceReconciler> {
 public:
  // Takes the client, intent reader, logger, status writer and detach lock
  // of `deps`;
  // token requests go straight to the API server through `token_client`.
  RemoteResourceReconciler(const Dependencies& deps,
                           std::shared_ptr<platform::kube::Client> token_client,
                           RemoteResourceOptions options = {});

  // Registers "remote-resource-controller" (ten workers) fed by the intents
  // common::kOwnControllers routes to it. The controller
  // shares ownership of this reconciler.
  platform::Status SetupWithManager(platform::manager::Manager& mgr);

  // Runs the intent's action once and reports its outcome; an intent
  // already APPLIED or FAILED is left alone. The result is always empty.
  platform::Result<platform::manager::ReconcileResult> Reconcile(
      const platform::Context& ctx, const platform::manager::Request& req) override;

  // Runs the action of `intent` and makes its status the intent's body with
  // the phase APPLIED. A failure before or after the action's call is
  // returned.
  platform::Status ProcessIntent(const platform::Context& ctx, adapter::intentpb::Intent* intent);
  // Runs the action and records its outcome in its status; true when the
  // action was already done (it has a computed state) and nothing ran.
  // Failures of the call itself are the outcome, not an error.
  platform::Result<bool> ProcessAction(
      const platform::Context& ctx,
      intents::pkg::apis::intents::v1alpha1::RemoteResourceAction* action);

  // Outcomes kept for re-sending; for tests.
  size_t RememberedOutcomes() const;

 private:
  struct Outcome {
    // The digest of the action (its ID and body) that gave this outcome.
    std::string action;
    adapter::intentpb::Phase phase;
    std::optional<common::RawExtension> body;
  };

  platform::Status Get(const platform::Context& ctx, platform::kube::Unstructured* obj);
  platform::Status Patch(
      const platform::Context& ctx, platform::kube::Unstructured* obj,
      const std::optional<intents::pkg::apis::intents::v1alpha1::RemoteResourcePatch>& p);
  platform::Status Delete(const platform::Context& ctx, const platform::kube::Unstructured& obj);
  platform::Status GetSvcAccToken(const platform::Context& ctx, platform::kube::Unstructured* obj);
  // OK unless the action writes a Secret that the cluster fills with a
  // service-account token (by its content, or for a patch by the live
  // Secret's type) where the agent may not request tokens itself.
  platform::Status MayWrite(
      const platform::Context& ctx, const platform::kube::Unstructured& obj,
      const std::string& type,
      const std::optional<intents::pkg::apis::intents::v1alpha1::RemoteResourcePatch>& patch);

  // The outcome kept for `id`, when it came from `action` (a digest).
  std::optional<Outcome> Remembered(const std::string& id, const std::string& action) const;
  // Keeps the one outcome of `id`, replacing any earlier action's.
  void Remember(const std::string& id, Outcome outcome);
  void Forget(const std::string& id);

  std::shared_ptr<platform::manager::Client> client_;
  std::shared_ptr<cache::IntentReader> intents_;
  std::shared_ptr<client::IntentStatusWriter> intent_status_writer_;
  platform::log_::KVLogger log_;
  std::shared_ptr<common::DetachLock> detach_lock_;
  std::shared_ptr<platform::kube::Client> token_client_;
  RemoteResourceOptions options_;
  common::TokenSecretGuard token_secrets_;

  // An action's outcome stays here from the moment it is known until the
  // cache shows the intent APPLIED or FAILED or the intent is gone, so that
  // a failed status write or a stale read re-sends it instead of running
  // the action again; an intent that asks for another action under the
  // same ID runs it. A restart forgets it.
  mutable std::mutex mu_;
  std::map<std::string, Outcome> outcomes_;
};

// The resource of a kind as a guess from its name: lower case, then "es"
// after a final "s", "ies" in place of a final "y", else "s".
platform::kube::GroupResource GuessResource(const platform::kube::GroupVersionKind& gvk);

}  // namespace agent::pkg::intent_agent::controllers

#endif  // AGENT_PKG_INTENT_AGENT_CONTROLLERS_REMOTE_RESOURCE_CONTROLLER_H_
