/*
 * Handles a DetachConfig in one pass of early exits: read it, refresh the cluster UID, turn away
 * another cluster's object, take the detach lock, then move the agent's status entry along.
 * Progress is kept in the object's own status, so each pass starts again from what is stored
 * there, and a succeeded agent entry ends it. Errors are returned for a retry, whereas a Pending
 * or Failed outcome that was written counts as a successful pass. OpenAgentEntry must come before
 * Detach, which writes through the index it returns.
 */
#include "agent/pkg/intent-agent/controllers/detachconfig_controller.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "agent/pkg/intent-agent/common/keys.h"
#include "intents/pkg/apis/intents/v1alpha1/register.h"
#include "platform/kube/errors.h"
#include "platform/manager/source.h"

namespace agent::pkg::intent_agent::controllers {

using intents::pkg::apis::intents::v1alpha1::DetachConfig;
using intents::pkg::apis::intents::v1alpha1::ExtensionStatus;
using platform::Context;
using platform::Result;
using platform::Status;
using platform::manager::ReconcileResult;
namespace v1alpha1 = intents::pkg::apis::intents::v1alpha1;

namespace {

std::string FormatEntry(const ExtensionStatus& e) {
  return "{" + e.name + " " + e.status + " " + e.message + "}";
}

// Whether `dc` lists the agent's own extension; `others` gets the other
// extensions in the order the spec lists them, so that the Pending message
// names the same one on every pass.
bool ListsAgent(const DetachConfig& dc, std::vector<std::string>* others) {
  bool lists_agent = false;
  // Drops repeated names: a list of a, agent, b, a gives others = [a, b] and returns true.
  std::set<std::string> seen;
  for (const auto& e : dc.spec.extensions) {
    // The agent is kept out of `others`; otherwise Detach would wait for its own entry to succeed.
    if (e.name == kAgentExtension) {
      lists_agent = true;
    } else if (seen.insert(e.name).second) {
      others->push_back(e.name);
    }
  }
  return lists_agent;
}

}  // namespace

DetachConfigReconciler::DetachConfigReconciler(const Dependencies& deps,
                                               std::vector<CleanupFunc> cleanups)
    : client_(deps.client),
      log_(deps.log.WithName("detachconfig")),
      cluster_uid_(deps.cluster_uid),
      cleanups_(std::move(cleanups)),
      detach_lock_(deps.detach_lock),
      update_cluster_uid_(deps.update_cluster_uid) {}

Status DetachConfigReconciler::SetupWithManager(platform::manager::Manager& mgr) {
  // shared_from_this needs the reconciler to be owned by a shared_ptr already, so this cannot run
  // on a stack object or in the constructor.
  auto c = mgr.NewController("detachconfig", shared_from_this());
  if (!c.ok()) return c.status();
  return (*c)->Watch(platform::manager::Kind(mgr.GetCache(), v1alpha1::Kind("DetachConfig"),
                                             platform::manager::EnqueueRequestForObject()));
}

Result<ReconcileResult> DetachConfigReconciler::Reconcile(const Context& ctx,
                                                          const platform::manager::Request& req) {
  platform::log_::KVLogger log = log_.WithValues("NamespacedName", req.String());
  DetachConfig dc;
  if (Status s = client_->Get(ctx, req, &dc); !s.ok()) {
    if (platform::kube::IsNotFound(s)) return ReconcileResult{};
    log.Error(s, "failed to get DetachConfig");
    return s;
  }
  log.Info("DetachConfig found");

  // Must precede the comparison below: with an outdated UID, a DetachConfig meant for this cluster
  // could be taken for a foreign one and deleted.
  if (Status s =
          common::RefreshClusterUID(ctx, update_cluster_uid_, client_->api(), &cluster_uid_, log_);
      !s.ok()) {
    return s;
  }
  if (dc.spec.cluster_uid != cluster_uid_) {
    // Returns before the lock is touched, so another cluster's DetachConfig never holds up intent
    // work here.
    if (Status s = DropForeign(ctx, dc, log); !s.ok()) return s;
    return ReconcileResult{};
  }

  if (detach_lock_) {
    // Set before asking HasSynced, so that waiting covers only work already in flight. The error
    // brings the pass back until that work has drained.
    detach_lock_->Set();
    if (!detach_lock_->HasSynced()) return Status::Error("wait for all other controllers to stop");
  }

  std::vector<std::string> others;
  if (!ListsAgent(dc, &others)) return ReconcileResult{};
  auto agent = OpenAgentEntry(ctx, &dc, log);
  if (!agent.ok()) return agent.status();
  if (!agent->has_value()) return ReconcileResult{};
  if (Status s = Detach(ctx, &dc, **agent, others, log); !s.ok()) return s;
  return ReconcileResult{};
}

Status DetachConfigReconciler::DropForeign(const Context& ctx, const DetachConfig& dc,
                                           const platform::log_::KVLogger& log) {
  // One that an intent applied would be written again by the intent
  // reconciler at once; deleting it would only start a ping-pong.
  auto annotations = dc.GetAnnotations();
  // An annotation that is present but empty counts as no intent, and the object is deleted.
  if (auto it = annotations.find(common::kIntentIDAnnotation);
      it != annotations.end() && !it->second.empty()) {
    log.Info("ClusterUID mismatch in DetachConfig applied for an intent, leaving it in place",
             "intentID", it->second, "clusterUID", dc.spec.cluster_uid);
    return {};
  }
  log.Info("ClusterUID mismatch in DetachConfig, deleting the CR");
  return client_->Delete(ctx, dc);
}

Result<std::optional<size_t>> DetachConfigReconciler::OpenAgentEntry(
    const Context& ctx, DetachConfig* dc, const platform::log_::KVLogger& log) {
  auto& entries = dc->status.extension_statuses;
  auto first = std::find_if(entries.begin(), entries.end(),
                            [](const ExtensionStatus& e) { return e.name == kAgentExtension; });
  if (first != entries.end() && first->status == v1alpha1::kDetachSucceeded) {
    log.Info(std::string(kAgentExtension) + " cleanup processes are already done");
    return std::optional<size_t>();
  }
  if (first == entries.end()) {
    entries.push_back({kAgentExtension, v1alpha1::kDetachUnspecified, "status initialized"});
  }
  // Written even when the entry already existed. A failure here ends the pass before any clean-up
  // has run.
  if (Status s = client_->StatusClient().Update(ctx, dc); !s.ok()) return s;
  // The entry as the status written holds it (the last, should there be
  // more than one).
  for (size_t i = entries.size(); i > 0; --i) {
    if (entries[i - 1].name == kAgentExtension) return std::optional<size_t>(i - 1);
  }
  return Status::Error("the status written has no entry for " + std::string(kAgentExtension));
}

Status DetachConfigReconciler::Detach(const Context& ctx, DetachConfig* dc, size_t agent,
                                      const std::vector<std::string>& others,
                                      const platform::log_::KVLogger& log) {
  auto& entries = dc->status.extension_statuses;
  std::map<std::string, size_t> by_name;
  // A later duplicate overwrites an earlier one, so the last entry of a name decides whether that
  // extension has finished.
  for (size_t i = 0; i < entries.size(); ++i) by_name[entries[i].name] = i;
  auto write = [&]() -> Status { return client_->StatusClient().Update(ctx, dc); };

  // An extension without an entry counts as unfinished. With others = [a, b, c], a succeeded and b
  // missing, the message names b and c is not looked at.
  for (const auto& name : others) {
    auto it = by_name.find(name);
    if (it != by_name.end() && entries[it->second].status == v1alpha1::kDetachSucceeded) continue;
    log.Info("update DetachConfig to PENDING: waiting for other extensions", "extension", name);
    entries[agent].status = v1alpha1::kDetachPending;
    entries[agent].message = "waiting for other extensions to finish, extension=" + name;
    return write();
  }

  // A failure skips the remaining steps, and the next attempt starts from the first one again, so
  // each step must tolerate being repeated.
  for (const auto& cleanup : cleanups_) {
    Status s = cleanup(ctx, *this, *dc);
    if (s.ok()) continue;
    // Reported in the status; the next change of the DetachConfig tries
    // again.
    log.Error(s, "failed to perform cleanup functions");
    entries[agent].status = v1alpha1::kDetachFailed;
    entries[agent].message = "failed to perform cleanup functions, err: " + s.message();
    return write();
  }

  entries[agent].status = v1alpha1::kDetachSucceeded;
  entries[agent].message.clear();
  // If this write fails, success was not recorded, and the retry runs every clean-up again.
  if (Status s = write(); !s.ok()) return s;
  log.Info("update DetachConfig succeeded", "status", FormatEntry(entries[agent]));
  return {};
}

}  // namespace agent::pkg::intent_agent::controllers
