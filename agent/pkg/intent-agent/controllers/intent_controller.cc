/*
 * Keeps one cluster object in step with each intent, with the intent cache deciding the direction:
 * an intent found there is applied, one that is not found has its objects deleted. Requests come
 * from the intents and, through the events channel, from changes of applied objects; both end in
 * Reconcile, which keeps the count of waiting intents around ReconcileIntent. SyncIntent writes
 * the object through Mutate, then removes objects left under older names, then reports the status.
 * The intent ID and cluster UID stamped by Mutate are what the delete paths later select objects
 * by. SetupWithManager has to run first, since both delete paths read through the cache it stores.
 */
#include "agent/pkg/intent-agent/controllers/intent_controller.h"

#include <cstdint>

#include "agent/pkg/intent-agent/common/coordinates.h"
#include "agent/pkg/intent-agent/common/intent_index.h"
#include "agent/pkg/intent-agent/common/intent_types.h"
#include "agent/pkg/intent-agent/common/keys.h"
#include "agent/pkg/intent-agent/common/raw_extension.h"
#include "agent/pkg/intent-agent/common/request_logger.h"
#include "platform/deployment/deployment.h"
#include "platform/kube/errors.h"
#include "platform/kube/gojson.h"
#include "platform/kube/pod_namespace.h"
#include "platform/manager/create_or_update.h"
#include "platform/manager/source.h"
#include "platform/strings/strings.h"

namespace agent::pkg::intent_agent::controllers {

using platform::Context;
using platform::Result;
using platform::Status;
using platform::kube::Json;
using platform::kube::StringMap;
using platform::kube::Unstructured;
using platform::manager::ReconcileResult;
namespace intentpb = ::qalm::agent::v1alpha1::intent;

namespace {

inline constexpr char kUnknownIntentID[] = "unknown";
inline constexpr char kDetachConfigKind[] = "DetachConfig";

// A status body as a JSON object; empty text is the empty object. The error
// never quotes the body.
Result<Json> DecodeStatusMap(const std::string& raw) {
  // Makes a missing status and a stored "{}" decode to the same value, so UpdateStatus sees no
  // difference between them.
  if (raw.empty()) return Json::object();
  auto j = platform::kube::ParseJSON(raw);
  if (!j.ok()) return j.status();
  // Valid JSON of another shape, such as [] or 3, is an error here, so the comparison in
  // UpdateStatus is between two objects.
  if (!j->is_object()) return Status::Error("JSON value is not an object");
  return j;
}

// A delay in words: "30 seconds", "1 second", "300 milliseconds".
std::string DelayText(std::chrono::milliseconds d) {
  auto words = [](int64_t n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  // Whole seconds are worded as seconds, the rest stays in milliseconds: 30000 ms gives "30
  // seconds", 1000 ms "1 second", 1500 ms "1500 milliseconds".
  if (d.count() % 1000 == 0) return words(d.count() / 1000, "second");
  return words(d.count(), "millisecond");
}

}  // namespace

std::string PausedAnnotation() {
  return std::string(platform::deployment::kProductAPIDomain) + "/paused";
}

platform::manager::Predicate ClusterUIDPredicate(std::string cluster_uid) {
  return platform::manager::NewPredicateFuncs(
      [uid = std::move(cluster_uid)](const platform::kube::Object& obj) {
        StringMap labels = obj.GetLabels();
        auto it = labels.find(common::kClusterUIDAnnotation);
        return it == labels.end() || it->second == uid;
      });
}

// Leaves cache_ and the gauge null until SetupWithManager. Without the cache a sync outside a
// detach still writes its object, but then fails in DeleteRenamed before the status is reported.
IntentReconciler::IntentReconciler(
    const Dependencies& deps,
    std::shared_ptr<platform::Channel<platform::manager::GenericEvent>> events,
    IntentReconcilerOptions options)
    : client_(deps.client),
      intents_(deps.intents),
      intent_status_writer_(deps.intent_status_writer),
      log_(deps.log.WithName("intent")),
      events_(std::move(events)),
      keeper_(deps.keeper),
      cluster_uid_(deps.cluster_uid),
      detach_lock_(deps.detach_lock),
      update_cluster_uid_(deps.update_cluster_uid),
      options_(std::move(options)) {}

Status IntentReconciler::SetupWithManager(platform::manager::Manager& mgr) {
  if (!events_) return Status::Error("nil source events channel");
  cache_ = mgr.GetCache();
  // The registry is optional: without one the gauge pointer stays null and Reconcile skips it. The
  // gauge belongs to the registry, so the pointer is good only while the registry lives.
  if (auto registry = mgr.GetMetricsRegistry()) {
    waiting_for_crd_gauge_ =
        &prometheus::BuildGauge()
             .Name("intents_waiting")
             .Help(
                 "Intents the intent controller holds back, by reason (crd_missing: no CRD "
                 "defines the kind of the intent's body)")
             .Register(*registry)
             .Add({{"reason", "crd_missing"}});
  }
  platform::manager::ControllerOptions opts;
  opts.rate_limiter = options_.rate_limiter;
  // shared_from_this() needs a shared_ptr that already owns this reconciler, so setup cannot be
  // done from the constructor or on a stack object.
  auto c =
      common::NewIntentController(mgr, common::kIntentControllerName, shared_from_this(), opts);
  if (!c.ok()) return c.status();
  // Maps a change of an applied object to a request for the intent that owns it, so drift is
  // undone by the same Reconcile that handles a change of the intent itself.
  if (Status s = (*c)->Watch(
          platform::manager::ChannelSource(events_,
                                           platform::manager::EnqueueRequestsFromMapFunc(
                                               common::RequestsByIntentID(kUnknownIntentID)),
                                           {ClusterUIDPredicate(cluster_uid_)}));
      !s.ok()) {
    return Status::Wrap("establishing channel-sourced watch: ", s);
  }
  return {};
}

Result<ReconcileResult> IntentReconciler::Reconcile(const Context& parent,
                                                    const platform::manager::Request& req) {
  // ReconcileIntent returns from many places, so it reports the wait through this flag and the set
  // is settled once, below. The flag starts false: a pass that ends any other way, including with
  // an error or a withdrawn intent, takes the name out of the set.
  bool waits_for_crd = false;
  Result<ReconcileResult> r = ReconcileIntent(parent, req, &waits_for_crd);
  // Locked only after the reconcile is done, so the mutex is not held across cache reads and API
  // calls. The gauge is set under the same lock, which keeps it equal to the size of the set.
  std::lock_guard<std::mutex> l(waiting_mu_);
  if (waits_for_crd) {
    // A set of names rather than a counter: an intent requeued ten times for the same missing CRD
    // still counts as one.
    waiting_for_crd_.insert(req.name);
  } else {
    waiting_for_crd_.erase(req.name);
  }
  if (waiting_for_crd_gauge_ != nullptr) {
    waiting_for_crd_gauge_->Set(static_cast<double>(waiting_for_crd_.size()));
  }
  return r;
}

Result<ReconcileResult> IntentReconciler::ReconcileIntent(const Context& parent,
                                                          const platform::manager::Request& req,
                                                          bool* waits_for_crd) {
  platform::log_::KVLogger log = common::RequestLogger(log_, req);
  Context ctx = common::LoggerIntoContext(parent, log);
  common::ReconcileTrace trace(log);

  // Comes before any write or delete because Mutate stamps this UID and the delete paths compare
  // against it. A failed refresh ends the pass with nothing touched.
  if (Status s =
          common::RefreshClusterUID(ctx, update_cluster_uid_, client_->api(), &cluster_uid_, log);
      !s.ok()) {
    return s;
  }
  auto gate = common::DetachGate::Enter(detach_lock_.get(), common::kIntentControllerName, log);
  // While blocked, the request takes the narrower path, which applies DetachConfig intents and
  // deletes nothing.
  if (gate.blocked()) return UpdateDetachConfigStatus(ctx, req, waits_for_crd);

  adapter::Intent intent;
  {
    auto [bounded, cancel] = platform::WithTimeout(ctx, options_.cache_wait);
    Status s = intents_->Get(bounded, req.name, &intent);
    cancel();
    // Only NotFound means withdrawn. A timeout or other read error is returned below instead, as
    // treating it as a withdrawal would delete the objects of a live intent.
    if (platform::kube::IsNotFound(s)) {
      if (Status d = DeleteIntents(ctx, req.name); !d.ok()) return d;
      return ReconcileResult{};
    }
    if (!s.ok()) return s;
  }
  StringMap annotations = intent.GetAnnotations();
  // Tested after the NotFound branch, so pausing holds back applying but not the cleanup once the
  // intent is gone. The value is compared without regard to case: "True" pauses too.
  if (auto it = annotations.find(PausedAnnotation());
      it != annotations.end() && platform::strings::EqualFold(it->second, "true")) {
    return ReconcileResult{};
  }
  return SyncIntent(ctx, &intent, waits_for_crd);
}

// Stands in for the rest of ReconcileIntent during a detach. It does not look at the paused
// annotation, so a paused DetachConfig intent is still applied.
Result<ReconcileResult> IntentReconciler::UpdateDetachConfigStatus(
    const Context& ctx, const platform::manager::Request& req, bool* waits_for_crd) {
  adapter::Intent intent;
  auto [bounded, cancel] = platform::WithTimeout(ctx, options_.cache_wait);
  Status s = intents_->Get(bounded, req.name, &intent);
  cancel();
  // Nothing is deleted while detaching.
  if (platform::kube::IsNotFound(s)) return ReconcileResult{};
  if (!s.ok()) return s;
  // The null test must come first, as the type is read through the message. Other types end
  // without an error, so they are not retried as failures.
  if (intent.message() == nullptr ||
      intent.message()->full_name().intent_type() != common::kDetachConfigType) {
    return ReconcileResult{};
  }
  return SyncIntent(ctx, &intent, waits_for_crd);
}

// Each step relies on the one before: the body gives the kind, the kind must have a CRD, and the
// written object is what the cleanup and the status report work from. An error at any step ends
// the pass, and the retry starts again from the body.
Result<ReconcileResult> IntentReconciler::SyncIntent(const Context& ctx, adapter::Intent* intent,
                                                     bool* waits_for_crd) {
  if (intent == nullptr || intent->message() == nullptr) return Status::Error("nil intent");
  const intentpb::Intent& msg = *intent->message();
  const std::string id = msg.full_name().name();
  platform::log_::KVLogger log = common::LoggerFromContext(ctx);

  auto desired = Unstructured::FromJSON(msg.spec().body().raw());
  if (!desired.ok()) return Status::Wrap("unmarshalling intent " + id + ": ", desired.status());
  platform::kube::GroupVersionKind gvk = desired->GetObjectKind();
  // A kind already known skips the wait, so the bounded delay is paid only by kinds the keeper
  // cannot name.
  if (keeper_->CrdName(gvk).empty()) {
    // Soon after the start the discovery controller may not have filled
    // the keeper yet: a kind it does not know yet is not a missing one.
    auto [bounded, cancel] = platform::WithTimeout(ctx, options_.cache_wait);
    // The outcome of the wait does not matter here: whether it listed or timed out, the second
    // lookup below decides.
    keeper_->WaitListed(bounded);
    cancel();
  }
  if (keeper_->CrdName(gvk).empty()) {
    log.Info("CRD of the GVK not found, requeue after " + DelayText(options_.crd_requeue), "gvk",
             gvk.String());
    *waits_for_crd = true;
    // Returned as a success with a delay rather than as an error, so the retry comes after
    // crd_requeue, 30 seconds by default, and not by the queue's growing failure delays.
    ReconcileResult requeue;
    requeue.requeue_after = options_.crd_requeue;
    return requeue;
  }

  // Holds just the identity (kind, namespace, name) needed to read the live object. The body's
  // content is added in the mutation, on top of what that read returned.
  Unstructured target;
  target.SetGroupVersionKind(gvk);
  // Has to be settled before the target copies the namespace from the body, or the two would name
  // different objects.
  if (desired->GetKind() == kDetachConfigKind && desired->GetNamespace().empty()) {
    auto ns = options_.pod_namespace ? options_.pod_namespace() : platform::kube::GetPodNamespace();
    if (!ns.ok()) return ns.status();
    desired->SetNamespace(*ns).IgnoreError();  // an Unstructured takes any
  }
  // An Unstructured takes any metadata.
  target.SetNamespace(desired->GetNamespace()).IgnoreError();
  target.SetName(desired->GetName()).IgnoreError();

  platform::manager::OperationResult op;
  {
    auto [bounded, cancel] = platform::WithTimeout(ctx, options_.cache_wait);
    // Reads the target, runs the mutation on it, then creates it, or updates it if the mutation
    // changed something. An object that already matches is not written, which is why Mutate must
    // give the same result for the same input.
    auto r = platform::manager::CreateOrUpdate(
        bounded, *client_, &target, [&](platform::kube::Object* obj) -> Status {
          // Recorded before the write: one that fails after the server made
          // the object (a lost answer) still leaves a withdrawal the kind to
          // list. The read before the mutation succeeded, so the kind is
          // one the cache can list. Cannot fail: its CRD was found above.
          keeper_->Add(&*desired).IgnoreError();
          // The object handed to the mutation is the target given above, an Unstructured, which is
          // what makes the downcast valid.
          Mutate(*desired, id, static_cast<Unstructured*>(obj));
          return {};
        });
    cancel();
    if (!r.ok()) return Status::Wrap("creating/updating intent " + id + ": ", r.status());
    op = *r;
  }
  if (op == platform::manager::OperationResult::kCreated) {
    common::ObjectLogger(log, &target).Info("created intent");
  } else if (op == platform::manager::OperationResult::kUpdated) {
    common::ObjectLogger(log, &target).Info("updated intent");
  }

  // Old objects go only after the new one is written, so a rename never leaves the intent with no
  // object. If a delete fails the status is not reported in this pass; the retry does both.
  if (Status s = DeleteRenamed(ctx, id, target); !s.ok()) return s;
  if (Status s = UpdateStatus(ctx, intent, target); !s.ok()) {
    return Status::Wrap("updating status for intent " + id + ": ", s);
  }
  return ReconcileResult{};
}

// Builds the annotations in layers, later ones winning: the two kept live values, the body's, then
// the markers. Live annotations outside these layers are dropped, and labels and spec are replaced
// whole, which is how drift is undone.
void IntentReconciler::Mutate(const Unstructured& desired, const std::string& intent_id,
                              Unstructured* obj) {
  StringMap wanted = desired.GetAnnotations();
  auto now = options_.clock->Now();
  // With the default 5 second window, mutations at 0, 3 and 6 seconds go like this: the first
  // applies the annotation and records 0, the second drops it and leaves 0 in place, the third
  // applies it and records 6. Exactly 5 seconds counts as outside. The time is kept once for the
  // reconciler, not per intent, and moves even if the body has no such annotation.
  if (last_annotation_update_ && now - *last_annotation_update_ < options_.credentials_window) {
    wanted.erase(kCredentialsAppliedAnnotation);
  } else {
    last_annotation_update_ = now;
  }
  StringMap live = obj->GetAnnotations();
  StringMap annotations;
  // Carries over the live credentials value when the body's was just dropped; without this the
  // window would remove the annotation instead of leaving it as it is.
  for (const char* kept : {kLastAppliedAnnotation, kCredentialsAppliedAnnotation}) {
    if (auto it = live.find(kept); it != live.end()) annotations[kept] = it->second;
  }
  for (auto& [k, v] : wanted) annotations[k] = v;
  // Set last so that a body carrying these keys cannot change them. DeleteIntents and
  // DeleteRenamed depend on them to find the object and tell it from another cluster's.
  annotations[common::kIntentIDAnnotation] = intent_id;
  annotations[common::kClusterUIDAnnotation] = cluster_uid_;
  // An Unstructured takes any metadata.
  obj->SetAnnotations(annotations).IgnoreError();
  obj->SetLabels(desired.GetLabels()).IgnoreError();
  if (const Json* spec = desired.Field({"spec"}); spec != nullptr) {
    obj->content()["spec"] = *spec;
  } else if (obj->content().contains("spec")) {
    // The body no longer has a spec but the live object does: null clears it, where skipping the
    // member would leave the old spec in force.
    obj->content()["spec"] = nullptr;
  }
  // With neither side holding a spec the member stays absent: writing a
  // null the server drops would make every pass an update.
}

Status IntentReconciler::UpdateStatus(const Context& ctx, adapter::Intent* intent,
                                      const Unstructured& obj) {
  intentpb::Intent* msg = intent->mutable_message();
  intentpb::Status* status = msg->mutable_status();
  // Taken before the phase is overwritten; read afterwards it would equal APPLIED every time, and
  // a change of phase alone would never be sent.
  const intentpb::Phase was = status->phase();
  status->set_phase(intentpb::APPLIED);

  auto on_cluster = common::ConvertStatusToRawExtension(obj);
  if (!on_cluster.ok()) {
    return Status::Wrap("converting status details to protobuf: ", on_cluster.status());
  }
  // An object without a status is decoded from empty text, so it compares as an empty object.
  auto cluster_map = DecodeStatusMap(*on_cluster ? (*on_cluster)->raw() : "");
  if (!cluster_map.ok()) {
    return Status::Wrap("unmarshaling statusDetailsOnCluster to map: ", cluster_map.status());
  }
  auto server_map = DecodeStatusMap(status->has_body() ? status->body().raw() : "");
  if (!server_map.ok()) {
    return Status::Wrap("unmarshaling statusDetailsOnServer to map: ", server_map.status());
  }

  // Compares decoded values, not text, so a difference in spacing such as {"a": 1} against {"a":1}
  // causes no write. If the cluster has {"ready":true} and the intent no body, they differ and the
  // cluster's bytes are copied into the intent.
  if (*cluster_map != *server_map) {
    if (*on_cluster) {
      *status->mutable_body() = **on_cluster;
    } else {
      // A body without bytes is never sent: the empty object tells the
      // control plane the status is gone, and compares equal next time.
      status->mutable_body()->set_raw("{}");
    }
  } else if (was == intentpb::APPLIED) {
    // Same body and already APPLIED: nothing to send. Without this stop every pass would write the
    // intent again. With the same body but another earlier phase, the code goes on and sends the
    // new phase.
    return {};
  }
  if (Status s = intent_status_writer_->UpdateStatus(ctx, *intent); !s.ok()) {
    return Status::Wrap("updating intent status: ", s);
  }
  common::LoggerFromContext(ctx).Info("updated intent status", "intent", msg->full_name().name());
  return {};
}

// Works from the ID alone, as the intent and its body are already gone. That is why it goes
// through the applied kinds instead of reading one object by name.
Status IntentReconciler::DeleteIntents(const Context& ctx, const std::string& id) {
  // Objects stamped with no UID belong to no cluster.
  if (cluster_uid_.empty()) return {};
  if (!cache_) {
    return Status::Error("fetching intents: the cache is not set up (SetupWithManager)");
  }
  // Every object the intent left (a body that renamed its object leaves the
  // old one too), in every kind: one that fails stays for the retry, and
  // does not keep the others.
  Status failed;
  // The timeout is made anew for each kind, so a slow one does not use up the time of those after
  // it.
  for (const auto& gvk : kind::KindsToList(*keeper_)) {
    auto [bounded, cancel] = platform::WithTimeout(ctx, options_.cache_wait);
    auto items = common::ListByIntentID(bounded, *cache_, gvk, id);
    cancel();
    if (!items.ok()) {
      // Keeps the first failure while the loop goes on. Returning it at the end is what brings the
      // request back for whatever is left.
      if (failed.ok()) {
        failed =
            Status::Wrap("fetching intents: listing existing intents (gvk=" + gvk.String() + "): ",
                         items.status());
      }
      continue;
    }
    for (const auto& obj : *items) {
      // The list is selected by intent ID alone, so an object with the same ID stamped by another
      // cluster can be in it and must be passed over.
      if (!common::AppliedByThisCluster(obj, cluster_uid_)) continue;
      common::ObjectLogger(common::LoggerFromContext(ctx), &obj).Info("deleting intent");
      // From a cached copy: an object replaced or changed meanwhile (another
      // intent may have taken it over) fails the delete with a conflict and
      // stays; the retry reads the cache anew.
      Status s = common::DeleteListed(ctx, *client_, obj);
      // NotFound means the object is already gone, which is the aim, so it does not count as a
      // failure.
      if (!s.ok() && !platform::kube::IsNotFound(s) && failed.ok()) {
        failed = Status::Wrap("deleting intent " + id + ": ", s);
      }
    }
  }
  return failed;
}

// Example: the body named "a" and now names "b". The list can hold both; "b" is skipped as the
// object just written and "a" is deleted. The cache may not show "b" yet, which changes nothing,
// as only the others are acted on.
Status IntentReconciler::DeleteRenamed(const Context& ctx, const std::string& id,
                                       const Unstructured& written) {
  // Nothing is deleted while detaching (DetachConfig intents still apply).
  if (detach_lock_ && detach_lock_->IsLocked()) return {};
  if (!cache_) return Status::Error("fetching intents: the cache is not set up (SetupWithManager)");
  const platform::kube::GroupVersionKind gvk = written.GetObjectKind();
  auto [bounded, cancel] = platform::WithTimeout(ctx, options_.cache_wait);
  auto items = common::ListByIntentID(bounded, *cache_, gvk, id);
  cancel();
  if (!items.ok()) {
    return Status::Wrap("fetching intents: listing existing intents (gvk=" + gvk.String() + "): ",
                        items.status());
  }
  for (const auto& obj : *items) {
    // The object just written, however the cache names it (a cluster-scoped
    // kind drops the body's namespace).
    if (!written.GetUID().empty() && obj.GetUID() == written.GetUID()) continue;
    // Covers what the UID test cannot, such as a written object without a UID or a cached copy
    // with a different one. An empty namespace on the listed object matches any namespace in the
    // body, as for a cluster-scoped kind.
    if (obj.GetName() == written.GetName() &&
        (obj.GetNamespace().empty() || obj.GetNamespace() == written.GetNamespace())) {
      continue;
    }
    if (!common::AppliedByThisCluster(obj, cluster_uid_)) continue;
    common::ObjectLogger(common::LoggerFromContext(ctx), &obj)
        .Info("deleting stale intent - does not match current coordinates", "desiredNamespace",
              written.GetNamespace(), "desiredName", written.GetName());
    // As read: one changed since (taken over by another intent) fails with
    // a conflict, and the retry reads the cache anew.
    if (Status s = common::DeleteListed(ctx, *client_, obj);
        !s.ok() && !platform::kube::IsNotFound(s)) {
      // Stops at the first failure, unlike DeleteIntents; the objects not reached are found again
      // when the retry lists them.
      return Status::Wrap("deleting stale intent " + id + ": ", s);
    }
  }
  return {};
}

}  // namespace agent::pkg::intent_agent::controllers
