#include "agent/pkg/intent-agent/controllers/managedsecret_controller.h"

#include <charconv>
#include <optional>
#include <utility>

#include "agent/pkg/intent-agent/common/coordinates.h"
#include "agent/pkg/intent-agent/common/intent_index.h"
#include "agent/pkg/intent-agent/common/intent_types.h"
#include "agent/pkg/intent-agent/common/keys.h"
#include "agent/pkg/intent-agent/common/raw_extension.h"
#include "agent/pkg/intent-agent/common/request_logger.h"
#include "agent/pkg/intent-agent/controllers/managedsecret_overlay.h"
#include "intents/pkg/apis/intents/v1alpha1/types.h"
#include "platform/deployment/deployment.h"
#include "platform/kube/errors.h"
#include "platform/kube/gojson.h"
#include "platform/manager/create_or_update.h"
#include "platform/manager/handler.h"
#include "platform/manager/source.h"
#include "platform/strings/strings.h"

namespace agent::pkg::intent_agent::controllers {

using intents::pkg::apis::intents::v1alpha1::ManagedSecret;
using platform::Context;
using platform::Result;
using platform::Status;
using platform::kube::Json;
using platform::kube::StringMap;
using platform::kube::Unstructured;
using platform::manager::ReconcileResult;
namespace intentpb = adapter::intentpb;

namespace {

using common::kSecretGVK;

Unstructured EmptySecret(const std::string& ns, const std::string& name) {
  Unstructured s;
  s.SetGroupVersionKind(kSecretGVK);
  // An Unstructured takes any metadata.
  s.SetNamespace(ns).IgnoreError();
  s.SetName(name).IgnoreError();
  return s;
}

// A base-10 64-bit integer, with an optional sign.
Result<int64_t> ParseInt64(const std::string& text) {
  std::string_view digits = text;
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return Status::Error("parsing \"" + text + "\": value out of range");
  }
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return Status::Error("parsing \"" + text + "\": invalid syntax");
  }
  return v;
}

// Every Secret this reconciler writes carries the label; one without it was
// made by someone else (a user, or another intent of that ID: one of another
// type), never for a ManagedSecret, and is not ours to delete.
bool WrittenForManagedSecret(const Unstructured& secret) {
  StringMap labels = secret.GetLabels();
  auto it = labels.find(common::CrdTypeLabel());
  return it != labels.end() && it->second == common::kManagedSecretCrdType;
}

void StripMarkers(Unstructured* secret) {
  StringMap annotations = secret->GetAnnotations();
  annotations.erase(common::kIntentIDAnnotation);
  annotations.erase(common::kClusterUIDAnnotation);
  StringMap labels = secret->GetLabels();
  labels.erase(common::CrdTypeLabel());
  // An Unstructured takes any metadata.
  secret->SetAnnotations(annotations).IgnoreError();
  secret->SetLabels(labels).IgnoreError();
}

// Replaces (or removes) the member `key` of `live` by that of `desired`.
void CopyMember(const Unstructured& desired, Unstructured* live, const char* key) {
  const Json& d = desired.content();
  if (auto it = d.find(key); it != d.end() && !it->is_null()) {
    live->content()[key] = *it;
  } else {
    live->content().erase(key);
  }
}

// The Secret the ManagedSecret intent `intent` describes, with the markers
// that tie it to the intent and to this cluster and the intent's overlay
// applied.
Result<Unstructured> DesiredSecret(const adapter::Intent& intent, const std::string& cluster_uid) {
  const std::string id = intent.message()->full_name().name();
  ManagedSecret ms;
  {
    auto j = platform::kube::ParseJSON(intent.message()->spec().body().raw());
    Status s = j.ok() ? ms.FromJSON(*j) : j.status();
    if (!s.ok()) return Status::Wrap("unmarshalling intent " + id + ": ", s);
  }

  Unstructured desired(ms.spec.secret.is_object() ? ms.spec.secret : Json::object());
  desired.SetGroupVersionKind(kSecretGVK);
  // The intent's annotations first, so that none of them can replace the
  // markers that tie the Secret to this intent and this cluster.
  StringMap annotations = desired.GetAnnotations();
  for (const auto& [k, v] : intent.GetAnnotations()) {
    annotations[k == kGenerationAnnotation ? kSecretGenerationAnnotation : k] = v;
  }
  annotations[common::kIntentIDAnnotation] = id;
  annotations[common::kClusterUIDAnnotation] = cluster_uid;
  desired.SetAnnotations(annotations).IgnoreError();  // an Unstructured takes any
  StringMap labels = desired.GetLabels();
  labels[common::CrdTypeLabel()] = common::kManagedSecretCrdType;
  desired.SetLabels(labels).IgnoreError();  // an Unstructured takes any

  const std::string ns = ms.metadata.namespace_;
  if (std::string own = desired.GetNamespace(); !own.empty() && own != ns) {
    return Status::Error("inconsistent Namespace in ManagedSecret intent " + id);
  }
  desired.SetNamespace(ns).IgnoreError();  // an Unstructured takes any

  std::string overlay;
  if (auto it = annotations.find(OverlayAnnotation()); it != annotations.end()) {
    overlay = it->second;
  }
  if (Status s = ApplySecretOverlay(overlay, &desired); !s.ok()) {
    return Status::Wrap("error applying overlay, ", s);
  }
  return desired;
}

// Creates the Secret `desired` names, or brings it in line with `desired`
// keeping its last-applied and retain annotations.
Status ApplySecret(const Context& ctx, platform::manager::Client& client, const std::string& id,
                   const Unstructured& desired) {
  platform::log_::KVLogger log = common::LoggerFromContext(ctx);
  Unstructured live = EmptySecret(desired.GetNamespace(), desired.GetName());
  auto op = [&]() -> Result<platform::manager::OperationResult> {
    if (desired.GetName().empty()) return Status::Error("the secret has no name");
    return platform::manager::CreateOrUpdate(
        ctx, client, &live, [&](platform::kube::Object* obj) -> Status {
          auto* s = static_cast<Unstructured*>(obj);
          StringMap current = s->GetAnnotations();
          StringMap next;
          for (const std::string& keep :
               {std::string(kLastAppliedAnnotation), RetainAnnotation()}) {
            if (auto it = current.find(keep); it != current.end()) next.insert(*it);
          }
          for (const auto& [k, v] : desired.GetAnnotations()) next[k] = v;
          // An Unstructured takes any metadata.
          s->SetAnnotations(next).IgnoreError();
          s->SetLabels(desired.GetLabels()).IgnoreError();
          CopyMember(desired, s, "data");
          CopyMember(desired, s, "stringData");
          CopyMember(desired, s, "type");
          return {};
        });
  }();
  if (!op.ok()) return Status::Wrap("creating/updating intent " + id + ": ", op.status());
  if (*op == platform::manager::OperationResult::kCreated) {
    common::ObjectLogger(log, &live).Info("created secret");
  } else if (*op == platform::manager::OperationResult::kUpdated) {
    common::ObjectLogger(log, &live).V(1).Info("updated secret");
  }
  return {};
}

}  // namespace

std::string RetainAnnotation() {
  return std::string(platform::deployment::kProductAPIDomain) + "/managedsecret-retain";
}

std::string OverlayAnnotation() {
  return std::string(platform::deployment::kProductAPIDomain) + "/managedsecret-overlay";
}

Result<platform::kube::ObjectKey> ToK8sSecret(const std::string& req_namespace,
                                              const std::string& req_name) {
  if (!req_namespace.empty()) return Status::Error("invalid format: namespace should be empty");
  if (req_name.empty()) return Status::Error("invalid format: empty name");
  auto slash = req_name.find('/');
  if (slash == std::string::npos || req_name.find('/', slash + 1) != std::string::npos) {
    return Status::Error("invalid format: " + req_name);
  }
  return platform::kube::ObjectKey{req_name.substr(0, slash), req_name.substr(slash + 1)};
}

ManagedSecretReconciler::ManagedSecretReconciler(const Dependencies& deps)
    : client_(deps.client),
      intents_(deps.intents),
      intent_status_writer_(deps.intent_status_writer),
      log_(deps.log.WithName("managed-secret")),
      cluster_uid_(deps.cluster_uid),
      detach_lock_(deps.detach_lock),
      update_cluster_uid_(deps.update_cluster_uid),
      token_secrets_(deps.client ? deps.client->api() : nullptr) {}

Status ManagedSecretReconciler::SetupWithManager(platform::manager::Manager& mgr) {
  // Before the cache starts, so that the first reconcile finds the index.
  if (Status s = common::IndexByIntentID(Context::Background(), *mgr.GetCache(), kSecretGVK);
      !s.ok()) {
    return Status::Wrap("indexing Secrets by IntentID: ", s);
  }
  indexed_secrets_ = mgr.GetCache();
  auto c =
      common::NewIntentController(mgr, common::kManagedSecretControllerName, shared_from_this());
  if (!c.ok()) return c.status();
  auto secrets = platform::manager::Kind(
      mgr.GetCache(), kSecretGVK,
      platform::manager::EnqueueRequestsFromMapFunc(common::RequestsByIntentID(std::nullopt)));
  if (Status s = (*c)->Watch(std::move(secrets)); !s.ok()) {
    return Status::Wrap("watching Secrets: ", s);
  }
  return {};
}

Result<ReconcileResult> ManagedSecretReconciler::Reconcile(const Context& parent,
                                                           const platform::manager::Request& req) {
  platform::log_::KVLogger log = common::RequestLogger(log_, req);
  Context ctx = common::LoggerIntoContext(parent, log);
  common::ReconcileTrace trace(log);

  if (req.name.empty()) {
    // No intent has an empty ID, and one read as a lookup key would name
    // every managed Secret; retrying cannot mend it.
    log.Error(Status::Error("empty intent ID"), "refusing the request");
    return ReconcileResult{};
  }

  if (Status s =
          common::RefreshClusterUID(ctx, update_cluster_uid_, client_->api(), &cluster_uid_, log);
      !s.ok()) {
    return s;
  }

  auto stopped = RemoveIfOldSecret(ctx, req);
  if (!stopped.ok()) return stopped.status();
  if (*stopped) return ReconcileResult{};

  auto gate =
      common::DetachGate::Enter(detach_lock_.get(), common::kManagedSecretControllerName, log);
  if (gate.blocked()) return ReconcileResult{};

  adapter::Intent intent;
  if (Status s = intents_->Get(ctx, req.name, &intent); !s.ok()) {
    if (!platform::kube::IsNotFound(s)) return s;
    // Each of its Secrets gets a line of its own saying whether it went.
    if (Status d = DeleteSecrets(ctx, req.name); !d.ok()) return d;
    return ReconcileResult{};
  }
  // A Secret that carries the ID of an intent of another type (a remote
  // action made it, or its annotations were copied) maps here too: such an
  // intent is not ours, and its body does not describe a Secret.
  if (std::string type = intent.message() ? intent.message()->full_name().intent_type() : "";
      type != common::kManagedSecretType) {
    log.Info("not a ManagedSecret intent, leaving its secrets alone", "intentType", type);
    return ReconcileResult{};
  }
  if (Status s = SyncSecret(ctx, &intent); !s.ok()) return s;
  return ReconcileResult{};
}

bool ManagedSecretReconciler::IsForeign(const platform::kube::Object& secret) const {
  StringMap annotations = secret.GetAnnotations();
  auto it = annotations.find(common::kClusterUIDAnnotation);
  return it != annotations.end() && !it->second.empty() && it->second != cluster_uid_;
}

Result<bool> ManagedSecretReconciler::RemoveIfOldSecret(const Context& ctx,
                                                        const platform::manager::Request& req) {
  auto key = ToK8sSecret(req.namespace_, req.name);
  if (!key.ok()) return false;
  Unstructured secret = EmptySecret(key->namespace_, key->name);
  if (Status s = client_->Get(ctx, *key, &secret); !s.ok()) {
    if (platform::kube::IsNotFound(s)) return false;
    return s;
  }
  if (!IsForeign(secret)) return false;
  common::ObjectLogger(common::LoggerFromContext(ctx), &secret)
      .Info("removing the markers of a secret of another cluster");
  StripMarkers(&secret);
  if (Status s = client_->Update(ctx, &secret); !s.ok()) return s;
  return true;
}

Status ManagedSecretReconciler::SyncSecret(const Context& ctx, adapter::Intent* intent) {
  if (intent == nullptr || intent->message() == nullptr) return Status::Error("nil intent");
  const std::string id = intent->message()->full_name().name();
  auto desired = DesiredSecret(*intent, cluster_uid_);
  if (!desired.ok()) return desired.status();
  // Before anything is written: the cluster would fill such a Secret with a
  // token of the service account it names.
  if (common::IsServiceAccountTokenSecret(*desired)) {
    if (Status s =
            token_secrets_.MayWriteTokenSecret(ctx, desired->GetNamespace(), desired->GetName());
        !s.ok()) {
      return Status::Wrap("creating/updating intent " + id + ": ", s);
    }
  }
  if (Status s = DeleteStaleSecrets(ctx, id, *desired); !s.ok()) return s;
  if (Status s = ApplySecret(ctx, *client_, id, *desired); !s.ok()) return s;
  if (Status s = UpdateStatus(ctx, intent); !s.ok()) {
    return Status::Wrap("updating status for intent " + id + ": ", s);
  }
  return {};
}

Status ManagedSecretReconciler::DeleteStaleSecrets(const Context& ctx, const std::string& id,
                                                   const Unstructured& desired) {
  auto existing = SecretsByIntentID(ctx, id);
  if (!existing.ok())
    return Status::Wrap("fetching secrets for intent " + id + ": ", existing.status());
  platform::log_::KVLogger log = common::LoggerFromContext(ctx);
  for (auto& old : *existing) {
    if (common::CoordinatesMatch(&old, &desired)) continue;
    platform::log_::KVLogger olog = common::ObjectLogger(log, &old);
    if (!common::AppliedByThisCluster(old, cluster_uid_)) {
      olog.Info(IsForeign(old) ? "skipping stale secret of another cluster"
                               : "skipping stale secret without this cluster's UID");
      continue;
    }
    if (!WrittenForManagedSecret(old)) {
      olog.Info("skipping secret not written for a ManagedSecret intent");
      continue;
    }
    olog.Info("deleting stale secret - does not match current coordinates", "desiredNamespace",
              desired.GetNamespace(), "desiredName", desired.GetName());
    // As listed: a Secret changed meanwhile (another intent may have taken
    // it over) fails with a conflict, and the retry reads it anew.
    if (Status s = common::DeleteListed(ctx, *client_, old);
        !s.ok() && !platform::kube::IsNotFound(s)) {
      return Status::Wrap("deleting stale intent " + id + ": ", s);
    }
  }
  return {};
}

Status ManagedSecretReconciler::UpdateStatus(const Context& ctx, adapter::Intent* intent) {
  platform::log_::KVLogger log = common::LoggerFromContext(ctx);
  intentpb::Intent* msg = intent->mutable_message();
  intentpb::Status* status = msg->mutable_status();
  bool needed = false;
  if (status->phase() != intentpb::APPLIED) {
    status->set_phase(intentpb::APPLIED);
    needed = true;
  }
  StringMap annotations = intent->GetAnnotations();
  if (auto it = annotations.find(kGenerationAnnotation); it != annotations.end()) {
    auto generation = ParseInt64(it->second);
    if (!generation.ok()) {
      log.Error(generation.status(), "parsing intent generation");
      return generation.status();
    }
    Json details = Json::object();
    if (*generation != 0) details["observed_generation"] = *generation;
    auto raw = common::ConvertToRawExtension(details);
    if (!raw.ok()) {
      log.Error(raw.status(), "converting status to structpb");
      return raw.status();
    }
    auto next = platform::kube::ParseJSON((*raw)->raw());
    if (!next.ok()) return Status::Wrap("unmarshaling newStatusDetails to map: ", next.status());
    Json current;
    if (status->has_body()) {
      // An empty body is the empty map, as the intent reconciler reads it.
      const std::string& body = status->body().raw();
      auto cur = body.empty() ? Result<Json>(Json::object()) : platform::kube::ParseJSON(body);
      if (!cur.ok()) return Status::Wrap("unmarshaling curStatusDetails to map: ", cur.status());
      current = std::move(*cur);
    }
    if (*next != current) {
      *status->mutable_body() = **raw;
      needed = true;
    }
  }
  if (!needed) return {};
  if (Status s = intent_status_writer_->UpdateStatus(ctx, *intent); !s.ok()) {
    log.Error(s, "updating intent status");
    return s;
  }
  log.Info("updated intent status", "intent", msg->full_name().name());
  return {};
}

Status ManagedSecretReconciler::DeleteSecrets(const Context& ctx, const std::string& intent_id) {
  platform::log_::KVLogger log = common::LoggerFromContext(ctx);
  auto secrets = SecretsByIntentID(ctx, intent_id);
  if (!secrets.ok()) return Status::Wrap("fetching secrets: ", secrets.status());
  if (secrets->empty()) log.Info("intent not found, and no secret of it is left");
  for (auto& secret : *secrets) {
    platform::log_::KVLogger slog = common::ObjectLogger(log, &secret);
    StringMap annotations = secret.GetAnnotations();
    if (auto it = annotations.find(RetainAnnotation());
        it != annotations.end() && platform::strings::EqualFold(it->second, "true")) {
      slog.Info("intent not found, keeping its secret: marked to be retained");
      continue;
    }
    if (!common::AppliedByThisCluster(secret, cluster_uid_)) {
      slog.Info(IsForeign(secret)
                    ? "intent not found, keeping its secret: another cluster's"
                    : "intent not found, keeping its secret: not stamped with this cluster's UID");
      continue;
    }
    if (!WrittenForManagedSecret(secret)) {
      slog.Info("intent not found, keeping its secret: not written for a ManagedSecret intent");
      continue;
    }
    // Only as listed: one changed since (retained, or taken over by another
    // intent) fails with a conflict, and the retry reads it anew.
    if (Status s = common::DeleteListed(ctx, *client_, secret);
        !s.ok() && !platform::kube::IsNotFound(s)) {
      return Status::Wrap("deleting secret " + intent_id + ": ", s);
    }
    slog.Info("intent not found, deleted its secret");
  }
  return {};
}

Result<std::vector<Unstructured>> ManagedSecretReconciler::SecretsByIntentID(
    const Context& ctx, const std::string& intent_id) {
  if (!indexed_secrets_) {
    return Status::Error(
        "listing existing secrets: the Secret index by IntentID is not set up (SetupWithManager)");
  }
  // An empty ID names no intent; as "any ID" it would read every managed
  // Secret of the cluster.
  if (intent_id.empty()) return Status::Error("listing existing secrets: empty intent ID");
  // The ID is an index key, looked up as it is.
  auto found = indexed_secrets_->ListByIndex(ctx, kSecretGVK, common::kIntentIDField, intent_id);
  if (!found.ok()) return Status::Wrap("listing existing secrets: ", found.status());
  return std::move(*found);
}

}  // namespace agent::pkg::intent_agent::controllers
