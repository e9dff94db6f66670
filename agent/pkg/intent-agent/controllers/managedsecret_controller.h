#ifndef AGENT_PKG_INTENT_AGENT_CONTROLLERS_MANAGEDSECRET_CONTROLLER_H_
#define AGENT_PKG_INTENT_AGENT_CONTROLLERS_MANAGEDSECRET_CONTROLLER_H_

// The managed-secret reconciler: each ManagedSecret intent of the control
// plane keeps one core Secret of this cluster in line with it, reports the
// intent APPLIED with the generation it saw, and deletes the Secret when the
// intent is withdrawn unless the Secret asks to be retained.

#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/intent-agent/adapter/intent.h"
#include "agent/pkg/intent-agent/client/intent_client.h"
#include "agent/pkg/intent-agent/common/cluster_uid.h"
#include "agent/pkg/intent-agent/common/detach_lock.h"
#include "agent/pkg/intent-agent/common/token_secret_guard.h"
#include "agent/pkg/intent-agent/controllers/annotations.h"
#include "agent/pkg/intent-agent/controllers/dependencies.h"
#include "platform/kube/unstructured.h"
#include "platform/log/kv.h"
#include "platform/manager/manager.h"

namespace agent::pkg::intent_agent::controllers {

// "true" in any case: the Secret stays when its intent is withdrawn.
std::string RetainAnnotation();
// The intent annotation with the base64 overlay template.
std::string OverlayAnnotation();
// The intent annotation with the generation the control plane sent, and
// the name it is copied under onto the Secret.
inline constexpr char kGenerationAnnotation[] = "generation";
inline constexpr char kSecretGenerationAnnotation[] = "qalm-generation";

class ManagedSecretReconciler : public platform::manager::Reconciler,
                                public std::enable_shared_from_this<ManagedSecretReconciler> {
 public:
  // Takes the client, intent reader, logger, status writer, cluster UID and
  // its refresh, and the detach lock of `deps`.
  explicit ManagedSecretReconciler(const Dependencies& deps);

  // Indexes the manager's Secrets by IntentID (common/intent_index.h),
  // whose cache then serves SecretsByIntentID, and registers
  // "managed-secret-controller" (one worker) fed by the intents
  // common::kOwnControllers routes to it and by every Secret that carries an
  // IntentID. The controller shares ownership
  // of this reconciler. Call it before the manager starts.
  platform::Status SetupWithManager(platform::manager::Manager& mgr);

  // The request's name is the intent ID; a request without one, or for an
  // intent of another type than ManagedSecret, is logged and left. The
  // result is always empty.
  platform::Result<platform::manager::ReconcileResult> Reconcile(
      const platform::Context& ctx, const platform::manager::Request& req) override;

  // Strips the markers of the Secret the request names when another
  // cluster wrote it; true when it did so and the reconcile is to stop. A
  // request that names no Secret, or a missing Secret, ends it quietly.
  platform::Result<bool> RemoveIfOldSecret(const platform::Context& ctx,
                                           const platform::manager::Request& req);
  // Brings the intent's Secret in line with the intent and reports it; the
  // intent's Secrets of this cluster at other coordinates that carry the
  // managed label are deleted (retained ones too: the intent still holds).
  platform::Status SyncSecret(const platform::Context& ctx, adapter::Intent* intent);
  // Sends APPLIED and the observed generation when either changed.
  platform::Status UpdateStatus(const platform::Context& ctx, adapter::Intent* intent);
  // Deletes the intent's Secrets of this cluster that carry the managed
  // label, but the retained ones.
  platform::Status DeleteSecrets(const platform::Context& ctx, const std::string& intent_id);
  // The Secrets of every namespace whose IntentID is `intent_id`, in key
  // order, read through the index; fails for an empty ID and when
  // SetupWithManager has not set the index up.
  platform::Result<std::vector<platform::kube::Unstructured>> SecretsByIntentID(
      const platform::Context& ctx, const std::string& intent_id);

 private:
  // True when `secret` was written by another cluster: it carries a
  // non-empty cluster-uid that is not ours.
  bool IsForeign(const platform::kube::Object& secret) const;
  // Deletes the Secrets of intent `id` that lie elsewhere than `desired`,
  // but those of another cluster (a step of SyncSecret).
  platform::Status DeleteStaleSecrets(const platform::Context& ctx, const std::string& id,
                                      const platform::kube::Unstructured& desired);

  std::shared_ptr<platform::manager::Client> client_;
  std::shared_ptr<cache::IntentReader> intents_;
  std::shared_ptr<client::IntentStatusWriter> intent_status_writer_;
  platform::log_::KVLogger log_;
  // This cluster's UID, kept current by the refresh.
  std::string cluster_uid_;
  std::shared_ptr<common::DetachLock> detach_lock_;
  common::UpdateClusterMetadataFunc update_cluster_uid_;
  // The cache that holds the IntentID index (set by SetupWithManager).
  std::shared_ptr<platform::manager::Cache> indexed_secrets_;
  // Whether a Secret of the service-account token type may be written.
  common::TokenSecretGuard token_secrets_;
};

// The Secret key a ManagedSecret intent's request names ("namespace/name").
platform::Result<platform::kube::ObjectKey> ToK8sSecret(const std::string& req_namespace,
                                                        const std::string& req_name);

}  // namespace agent::pkg::intent_agent::controllers

#endif  // AGENT_PKG_INTENT_AGENT_CONTROLLERS_MANAGEDSECRET_CONTROLLER_H_
