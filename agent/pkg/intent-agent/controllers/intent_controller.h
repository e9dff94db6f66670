#ifndef AGENT_PKG_INTENT_AGENT_CONTROLLERS_INTENT_CONTROLLER_H_
#define AGENT_PKG_INTENT_AGENT_CONTROLLERS_INTENT_CONTROLLER_H_

// The intent reconciler: applies each intent's body as a cluster object,
// undoes drift of that object, reports its status back into the intent and
// deletes the object once the intent is withdrawn.

#include <prometheus/gauge.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "agent/pkg/intent-agent/adapter/intent.h"
#include "agent/pkg/intent-agent/client/intent_client.h"
#include "agent/pkg/intent-agent/common/cluster_uid.h"
#include "agent/pkg/intent-agent/common/detach_lock.h"
#include "agent/pkg/intent-agent/controllers/annotations.h"
#include "agent/pkg/intent-agent/controllers/dependencies.h"
#include "agent/pkg/intent-agent/controllers/intent_cleaner.h"
#include "agent/pkg/intent-agent/kind/keeper.h"
#include "platform/chan/channel.h"
#include "platform/context/clock.h"
#include "platform/kube/unstructured.h"
#include "platform/manager/handler.h"
#include "platform/manager/manager.h"
#include "platform/manager/predicate.h"
#include "platform/manager/rate_limiter.h"

namespace agent::pkg::intent_agent::controllers {

// With kLastAppliedAnnotation, the annotations that survive every update of
// an applied object.
inline constexpr char kCredentialsAppliedAnnotation[] = "credentials-applied";

// The intent annotation that leaves an intent alone when "true".
std::string PausedAnnotation();

// Timing of the intent reconciler; the defaults are the production values.
struct IntentReconcilerOptions {
  // Requeue of an intent whose kind has no known CRD.
  std::chrono::milliseconds crd_requeue{std::chrono::seconds(30)};
  // The work queue's delays before a failed intent (an error of Reconcile)
  // is reconciled again. Empty: the controller framework's default, per
  // intent 5 ms doubling to 1000 s, with 10 a second (burst 100) for all.
  std::function<std::unique_ptr<platform::manager::RateLimiter>()> rate_limiter{};
  // Within this time of the last mutation that applied it, the body's
  // "credentials-applied" is not applied.
  std::chrono::milliseconds credentials_window{std::chrono::seconds(5)};
  // Bound of each cache read or list of an applied kind.
  std::chrono::milliseconds cache_wait{kCacheWaitBound};
  std::shared_ptr<platform::Clock> clock = platform::RealClock();
  // The agent's namespace, for a DetachConfig body without one. Empty: the
  // pod namespace lookup.
  std::function<platform::Result<std::string>()> pod_namespace{};
};

// Drops events of objects whose "cluster-uid" label names another cluster;
// objects without that label pass.
platform::manager::Predicate ClusterUIDPredicate(std::string cluster_uid);

class IntentReconciler : public platform::manager::Reconciler,
                         public std::enable_shared_from_this<IntentReconciler> {
 public:
  // Takes all of `deps`; `events` carries the changes of applied objects,
  // from the dynamic watch manager.
  IntentReconciler(const Dependencies& deps,
                   std::shared_ptr<platform::Channel<platform::manager::GenericEvent>> events,
                   IntentReconcilerOptions options = {});

  // Registers "intent-controller" (one worker) over the intents of every
  // type without a controller of its own (common::kOwnControllers), and over
  // the events; the manager's cache then serves the withdrawals' reads by
  // IntentID.
  platform::Status SetupWithManager(platform::manager::Manager& mgr);

  // Reconciles the intent `req` names and counts it in
  // "intents_waiting{reason=\"crd_missing\"}" while it waits for its kind's
  // CRD.
  platform::Result<platform::manager::ReconcileResult> Reconcile(
      const platform::Context& ctx, const platform::manager::Request& req) override;

  // Brings `obj` (live, or the target to create) to what `desired` says for
  // `intent_id`: the body's annotations over the two kept ones plus the
  // markers, the body's labels and spec; nothing else of the body.
  void Mutate(const platform::kube::Unstructured& desired, const std::string& intent_id,
              platform::kube::Unstructured* obj);

 private:
  platform::Result<platform::manager::ReconcileResult> ReconcileIntent(
      const platform::Context& ctx, const platform::manager::Request& req, bool* waits_for_crd);
  // Applies `intent`; sets `waits_for_crd` when no CRD defines its kind yet.
  platform::Result<platform::manager::ReconcileResult> SyncIntent(const platform::Context& ctx,
                                                                  adapter::Intent* intent,
                                                                  bool* waits_for_crd);
  platform::Status UpdateStatus(const platform::Context& ctx, adapter::Intent* intent,
                                const platform::kube::Unstructured& obj);
  // Deletes every object of this cluster that the withdrawn intent `id`
  // applied: those of each applied kind whose IntentID is `id` and whose
  // cluster-uid is ours, read through the cache's IntentID index, each
  // only while it is as read. Fails, after trying the others, when one
  // could not be listed or deleted, so that the withdrawal is retried.
  platform::Status DeleteIntents(const platform::Context& ctx, const std::string& id);
  // After `written`, the object intent `id` names now, was written: deletes
  // the intent's other objects of its kind (a body that renamed or moved its
  // object leaves the old one), of this cluster only, read through the
  // cache's IntentID index, each only while it is as read.
  platform::Status DeleteRenamed(const platform::Context& ctx, const std::string& id,
                                 const platform::kube::Unstructured& written);
  platform::Result<platform::manager::ReconcileResult> UpdateDetachConfigStatus(
      const platform::Context& ctx, const platform::manager::Request& req, bool* waits_for_crd);

  std::shared_ptr<platform::manager::Client> client_;
  std::shared_ptr<cache::IntentReader> intents_;
  std::shared_ptr<client::IntentStatusWriter> intent_status_writer_;
  platform::log_::KVLogger log_;
  std::shared_ptr<platform::Channel<platform::manager::GenericEvent>> events_;
  std::shared_ptr<kind::Keeper> keeper_;
  // When a mutation last ran outside the credentials window.
  std::optional<platform::Clock::time_point> last_annotation_update_;
  std::string cluster_uid_;
  std::shared_ptr<common::DetachLock> detach_lock_;
  common::UpdateClusterMetadataFunc update_cluster_uid_;
  IntentReconcilerOptions options_;
  // The manager's cache (set by SetupWithManager).
  std::shared_ptr<platform::manager::Cache> cache_;
  // The intents whose last reconcile found no CRD of their kind, and their
  // count in the manager's registry (set by SetupWithManager).
  std::mutex waiting_mu_;
  std::set<std::string> waiting_for_crd_;
  prometheus::Gauge* waiting_for_crd_gauge_ = nullptr;
};

}  // namespace agent::pkg::intent_agent::controllers

#endif  // AGENT_PKG_INTENT_AGENT_CONTROLLERS_INTENT_CONTROLLER_H_
