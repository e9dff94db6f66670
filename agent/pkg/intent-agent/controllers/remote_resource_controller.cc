/*
 * Reads an intent, carries out the Kubernetes call its body asks for and writes the outcome back
 * as the intent's status. Reconcile hands the intent to ProcessIntent, which decodes the action;
 * ProcessAction picks the call by type and stores the answer, or the failure as a meta/v1 Status,
 * in the action. The outcome enters a map guarded by a mutex before the status write, so a later
 * pass over the same action sends it again without a second call. The entry goes once the intent
 * reads as APPLIED or FAILED, or is gone.
 */
#include "agent/pkg/intent-agent/controllers/remote_resource_controller.h"

#include <openssl/evp.h>

#include <utility>

#include "agent/pkg/intent-agent/common/coordinates.h"
#include "agent/pkg/intent-agent/common/intent_types.h"
#include "agent/pkg/intent-agent/common/request_logger.h"
#include "platform/duration/duration.h"
#include "platform/kube/errors.h"
#include "platform/kube/gojson.h"
#include "platform/kube/time.h"
#include "platform/strings/strings.h"

namespace agent::pkg::intent_agent::controllers {

using intents::pkg::apis::intents::v1alpha1::RemoteResourceAction;
using intents::pkg::apis::intents::v1alpha1::RemoteResourcePatch;
using platform::Context;
using platform::Result;
using platform::Status;
using platform::kube::Json;
using platform::kube::Unstructured;
namespace intentpb = adapter::intentpb;

namespace {

// Statuses in the shape the action's result carries them (a meta/v1 Status
// as its own writer encodes it).
Json FailureStatus(int code, const std::string& reason, const std::string& message,
                   Json details = nullptr) {
  Json s = {{"metadata", Json::object()},
            {"status", "Failure"},
            {"message", message},
            {"reason", reason},
            {"code", code}};
  // Without details the member is left out and not written as null.
  if (!details.is_null()) s["details"] = std::move(details);
  return s;
}

Json SuccessStatus() { return {{"metadata", Json::object()}, {"status", "Success"}}; }

// The status of a failed call: the API's own status unchanged, any other
// error as an internal error.
Json StatusOfError(const Status& err) {
  // APIStatus gives null for an error that did not come with an API status, such as a patch type
  // that does not parse; those become a 500 below.
  if (const auto* api = platform::kube::APIStatus(err)) return api->status;
  return FailureStatus(500, "InternalError", "Internal error occurred: " + err.message(),
                       {{"causes", Json::array({{{"message", err.message()}}})}});
}

Status ConflictError(const platform::kube::GroupResource& gr, const std::string& name) {
  return platform::kube::ErrorFromStatusObject(FailureStatus(
      409, "Conflict", "Operation cannot be fulfilled on " + gr.String() + " \"" + name + "\"",
      {{"group", gr.group}, {"kind", gr.resource}, {"name", name}}));
}

Status MethodNotSupportedError(const platform::kube::GroupResource& gr, const std::string& action) {
  return platform::kube::ErrorFromStatusObject(
      FailureStatus(405, "MethodNotAllowed",
                    action + " is not supported on resources of kind \"" + gr.String() + "\"",
                    {{"group", gr.group}, {"kind", gr.resource}}));
}

// The target of an action: a JSON object that names its kind.
Result<Unstructured> DecodeTarget(const Json& resource) {
  // The checks run in this order because find on the members needs an object, and get as a string
  // needs a string value.
  if (!resource.is_object()) return Status::Error("resource is not a JSON object");
  auto kind = resource.find("kind");
  if (kind == resource.end() || !kind->is_string() || kind->get<std::string>().empty()) {
    return Status::Error("Object 'Kind' is missing");
  }
  return Unstructured(resource);
}

// The action's status as its JSON object.
Json StatusJSON(const RemoteResourceAction& action) {
  Json j = action.ToJSON();
  // An action whose JSON has no status yields an empty object, so the caller always has an object
  // to convert.
  auto it = j.find("status");
  return it == j.end() ? Json::object() : *it;
}

// The action an intent asks for: a SHA-256 digest of its ID and body, or
// the two themselves should the digest fail.
std::string ActionDigest(const intentpb::Intent& msg) {
  std::string text = msg.full_name().name();
  // The zero byte keeps ID and body apart: without it, ID "a" with body "bc" and ID "ab" with body
  // "c" would give the same text.
  text.push_back('\0');
  text += msg.spec().body().raw();
  // The unique_ptr frees the context on the early return as well as on success.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (md == nullptr || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(md.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(md.get(), digest, &len) != 1) {
    // The plain text serves as well for the comparison in Remembered; it only takes more memory
    // than a digest.
    return text;
  }
  // These are the 32 raw bytes, not hex. They may contain zero bytes, so the length is passed
  // along and the string must not be treated as C text.
  return std::string(reinterpret_cast<const char*>(digest), len);
}

}  // namespace

// Deployment in group apps becomes deployments, Ingress becomes ingresses and Policy becomes
// policies. The reconciler uses the guess in the texts and details of its own errors, not to
// address a request.
platform::kube::GroupResource GuessResource(const platform::kube::GroupVersionKind& gvk) {
  std::string name = platform::strings::Lower(gvk.kind);
  // Calling back() on an empty string is undefined, so an empty kind leaves here.
  if (name.empty()) return {gvk.group, ""};
  if (name.back() == 's') return {gvk.group, name + "es"};
  if (name.back() == 'y') return {gvk.group, name.substr(0, name.size() - 1) + "ies"};
  return {gvk.group, name + "s"};
}

// The client in deps may be null; its api() is read only when there is one, and the token guard
// gets null otherwise.
RemoteResourceReconciler::RemoteResourceReconciler(
    const Dependencies& deps, std::shared_ptr<platform::kube::Client> token_client,
    RemoteResourceOptions options)
    : client_(deps.client),
      intents_(deps.intents),
      intent_status_writer_(deps.intent_status_writer),
      log_(deps.log.WithName("remote-resource")),
      detach_lock_(deps.detach_lock),
      token_client_(std::move(token_client)),
      options_(std::move(options)),
      token_secrets_(deps.client ? deps.client->api() : nullptr) {}

// shared_from_this needs the reconciler to be owned by a shared_ptr already, so create it with
// make_shared before calling this.
Status RemoteResourceReconciler::SetupWithManager(platform::manager::Manager& mgr) {
  platform::manager::ControllerOptions opts;
  opts.max_concurrent_reconciles = options_.max_concurrent_reconciles;
  auto c = common::NewIntentController(mgr, common::kRemoteResourceControllerName,
                                       shared_from_this(), opts);
  return c.ok() ? Status() : c.status();
}

Result<platform::manager::ReconcileResult> RemoteResourceReconciler::Reconcile(
    const Context& parent, const platform::manager::Request& req) {
  // The deadline covers the whole pass, the status write included: a slow cluster call leaves less
  // time for the write.
  auto [timed, cancel] = platform::WithTimeout(parent, options_.reconcile_timeout);
  platform::CancelOnExit cancel_on_exit(cancel);
  platform::log_::KVLogger log = common::RequestLogger(log_, req);
  // ProcessAction takes its logger from this context, which ties its lines to the request.
  Context ctx = common::LoggerIntoContext(timed, log);
  common::ReconcileTrace trace(log);

  // The gate is entered before the intent is read, so a blocked pass makes no call and writes no
  // status. The object lives until the function returns.
  auto gate =
      common::DetachGate::Enter(detach_lock_.get(), common::kRemoteResourceControllerName, log);
  if (gate.blocked()) return platform::manager::ReconcileResult{};

  adapter::Intent intent;
  if (Status s = intents_->Get(ctx, req.name, &intent); !s.ok()) {
    // A withdrawn intent is no failure: its kept outcome has no reader left and is dropped, or the
    // map would grow with each withdrawn ID.
    if (platform::kube::IsNotFound(s)) {
      log.Info("intent is withdrawn");
      Forget(req.name);
      return platform::manager::ReconcileResult{};
    }
    log.Error(s, "getting intent");
    return Status::Wrap("error getting intent, ", s);
  }
  intentpb::Intent* msg = intent.mutable_message();
  if (msg == nullptr) return Status::Wrap("error getting intent, ", Status::Error("nil intent"));
  intentpb::Status* status = msg->mutable_status();
  // A final phase in the cache shows that the outcome has arrived, so this is where a kept entry
  // normally ends. The check must come before the lookup and the run below, or the echo of the
  // agent's own status write would set off another write.
  if (status->phase() == intentpb::APPLIED || status->phase() == intentpb::FAILED) {
    log.Info("intent is already processed");
    Forget(req.name);
    return platform::manager::ReconcileResult{};
  }

  // The control plane may replace an action under the same ID before the
  // cache shows the first one done: a kept outcome answers only its own.
  const std::string action = ActionDigest(*msg);
  if (auto kept = Remembered(req.name, action)) {
    // The action ran already; its outcome has not reached the cache yet.
    log.Info("sending the outcome of the action again");
    // The kept phase and body replace whatever the cached intent carries, so the repeated write
    // equals the first one.
    status->set_phase(kept->phase);
    if (kept->body) {
      *status->mutable_body() = *kept->body;
    } else {
      status->clear_body();
    }
  } else {
    // An error here means that the action could not be decoded or its status not converted. A call
    // that the cluster refused is not an error at this level and ends as APPLIED with the failure
    // in the body.
    if (Status s = ProcessIntent(ctx, msg); !s.ok()) {
      log.Info("remote resource action result", "error", s.message());
      status->set_phase(intentpb::FAILED);
      status->mutable_body()->set_raw(platform::kube::GoJSON(Json{{"error", s.message()}}));
    }
    // The body is copied, because the intent is local to this pass; no value records that there
    // was no body, and the re-send then clears the field.
    std::optional<common::RawExtension> body;
    if (status->has_body()) body = status->body();
    // Must stay ahead of the status write. If the write failed with nothing kept, the next pass
    // would make the cluster call again. A FAILED outcome is kept in the same way.
    Remember(req.name, {action, status->phase(), std::move(body)});
  }

  // Success does not drop the kept outcome: the cache may still show the old phase, and a pass
  // that reads it must find the entry.
  if (Status s = intent_status_writer_->UpdateStatus(ctx, intent); !s.ok()) {
    log.Error(s, "updating intent status");
    return Status::Error("error updating intent status, " + s.message());
  }
  return platform::manager::ReconcileResult{};
}

Status RemoteResourceReconciler::ProcessIntent(const Context& ctx, intentpb::Intent* intent) {
  if (intent == nullptr) return Status::Error("nil intent");
  const std::string& id = intent->full_name().name();
  RemoteResourceAction action;
  {
    // Text that is not JSON and JSON that is not an action both end here with the same prefix;
    // Reconcile turns the error into the phase FAILED.
    auto j = platform::kube::ParseJSON(intent->spec().body().raw());
    Status s = j.ok() ? action.FromJSON(*j) : j.status();
    if (!s.ok()) return Status::Wrap("unmarshalling intent " + id + ": ", s);
  }
  auto done = ProcessAction(ctx, &action);
  if (!done.ok()) return done.status();
  // An action that already carries a computed state is not run; its own
  // status is reported once, as APPLIED, so that the echo of the write
  // ends the matter.
  auto body = common::ConvertToRawExtension(StatusJSON(action));
  if (!body.ok()) return Status::Wrap("converting action status " + id + ": ", body.status());
  // The intent is changed only from here on, after the steps that can fail, so an error leaves its
  // status for Reconcile to fill in.
  intentpb::Status* status = intent->mutable_status();
  if (*body) {
    *status->mutable_body() = **body;
  } else {
    status->clear_body();
  }
  status->set_phase(intentpb::APPLIED);
  return {};
}

// Returns an error only when there is no action or its target cannot be read, which makes the
// intent FAILED. A delete of a missing object, in contrast, returns false with a 404 in the
// result, and the intent becomes APPLIED.
Result<bool> RemoteResourceReconciler::ProcessAction(const Context& ctx,
                                                     RemoteResourceAction* action) {
  if (action == nullptr) return Status::Error("nil action");
  if (!action->status.computed_state.empty()) return true;
  // The target is decoded before the type is looked at, so a resource without a kind is an error
  // even when the type is unknown too.
  auto target = DecodeTarget(action->spec.resource);
  if (!target.ok()) {
    return Status::Wrap("unmarshalling action " + action->metadata.name + ": ", target.status());
  }
  Unstructured& obj = *target;
  const std::string& type = action->spec.type;
  common::ObjectLogger(common::LoggerFromContext(ctx), &obj)
      .Info("executing action", "action", type);

  Status s;
  // Types are compared exactly: "get" matches no branch and gets the 405 at the end.
  if (type == "Get") {
    s = Get(ctx, &obj);
  } else if (type == "Create") {
    s = MayWrite(ctx, obj, type, action->spec.patch);
    // The client writes the server's answer into obj, so the result carries server-set fields such
    // as the UID.
    if (s.ok()) s = client_->Create(ctx, &obj);
  } else if (type == "Update") {
    s = MayWrite(ctx, obj, type, action->spec.patch);
    if (s.ok()) s = client_->Update(ctx, &obj);
  } else if (type == "Patch") {
    s = MayWrite(ctx, obj, type, action->spec.patch);
    if (s.ok()) s = Patch(ctx, &obj, action->spec.patch);
  } else if (type == "Delete") {
    // The target is passed as const, so a successful delete reports the object as the action named
    // it.
    s = Delete(ctx, obj);
  } else if (type == "GetSvcAccToken") {
    s = GetSvcAccToken(ctx, &obj);
  } else {
    s = MethodNotSupportedError(GuessResource(obj.GetObjectKind()), type);
  }

  if (!s.ok()) {
    // No resource is set on failure, so the requester gets the error alone.
    action->status.result.error = StatusOfError(s);
  } else {
    action->status.result.error = SuccessStatus();
    action->status.result.resource = obj.content();
  }
  // Set after a failed call too: the action counts as done, and ProcessAction does not run it when
  // it sees this state again.
  action->status.computed_state =
      intents::pkg::apis::intents::v1alpha1::kRemoteResourceActionProcessed;
  return false;
}

Status RemoteResourceReconciler::Get(const Context& ctx, Unstructured* obj) {
  std::string uid = obj->GetUID();
  // The answer goes into a separate object, so that obj still holds the requested UID and name for
  // the comparison and the error text.
  Unstructured live;
  live.SetGroupVersionKind(obj->GetObjectKind());
  if (Status s = client_->Get(ctx, {obj->GetNamespace(), obj->GetName()}, &live); !s.ok()) {
    return s;
  }
  // A UID in the request pins one object: if it was deleted and made again under the same name,
  // the answer is a 409 and the live object is not handed out. An empty UID accepts whatever has
  // the name.
  if (!uid.empty() && uid != live.GetUID()) {
    return ConflictError(GuessResource(obj->GetObjectKind()), obj->GetName());
  }
  *obj = std::move(live);
  return {};
}

Status RemoteResourceReconciler::MayWrite(const Context& ctx, const Unstructured& obj,
                                          const std::string& type,
                                          const std::optional<RemoteResourcePatch>& patch) {
  bool token = common::IsServiceAccountTokenSecret(obj);
  const auto gvk = obj.GetObjectKind();
  // An empty group is the core API group. The target of a patch may name just the object and not
  // its type, so its own content is not enough to decide.
  if (!token && type == "Patch" && gvk.group.empty() && gvk.kind == "Secret") {
    // A patch may make one (an apply patch creates) or change one, whose
    // token the cluster then issues anew.
    if (patch && !patch->data.is_null() &&
        patch->data.dump().find(common::kServiceAccountTokenSecretType) != std::string::npos) {
      token = true;
    } else {
      Unstructured live;
      live.SetGroupVersionKind(gvk);
      Status s = client_->Get(ctx, {obj.GetNamespace(), obj.GetName()}, &live);
      // NotFound means that there is no live Secret whose type could matter. After any other read
      // error the type is unknown, so the patch is refused with that error.
      if (!s.ok() && !platform::kube::IsNotFound(s)) return s;
      token = s.ok() && common::IsServiceAccountTokenSecret(live);
    }
  }
  // Other objects pass without a question to the guard.
  if (!token) return {};
  return token_secrets_.MayWriteTokenSecret(ctx, obj.GetNamespace(), obj.GetName());
}

Status RemoteResourceReconciler::Patch(const Context& ctx, Unstructured* obj,
                                       const std::optional<RemoteResourcePatch>& p) {
  if (!p) {
    return platform::kube::ErrorFromStatusObject(FailureStatus(400, "BadRequest", "nil patch"));
  }
  // Only the four patch types reach a request.
  auto type = platform::kube::ParsePatchType(p->type);
  // This is a plain error and not an API status, so the action reports it as a 500.
  if (!type.ok()) return type.status();
  // Absent data becomes an empty string; dump() would send the text null.
  return client_->Patch(ctx, obj, *type, p->data.is_null() ? std::string() : p->data.dump());
}

Status RemoteResourceReconciler::Delete(const Context& ctx, const Unstructured& obj) {
  platform::kube::DeleteOptions opts;
  // With a UID the server deletes just that object, not a newer one that took its name. No
  // resource version is required.
  if (std::string uid = obj.GetUID(); !uid.empty()) {
    opts.preconditions = platform::kube::Preconditions{uid, std::nullopt};
  }
  return client_->Delete(ctx, obj, opts);
}

Status RemoteResourceReconciler::GetSvcAccToken(const Context& ctx, Unstructured* obj) {
  int64_t seconds = options_.default_token_expiration.count();
  // The annotation is read from the resource inside the action, not from the live service account.
  auto annotations = obj->GetAnnotations();
  if (auto it = annotations.find(kTokenExpirationAnnotation); it != annotations.end()) {
    auto d = platform::duration::ParseDuration(it->second);
    if (!d.ok()) return d.status();
    // "1h30m" gives 5400. The cast cuts off a fraction of a second, and a text that does not parse
    // has returned above, where it becomes a 500.
    seconds = std::chrono::duration_cast<std::chrono::seconds>(*d).count();
  }
  if (!token_client_) return Status::Error("no client set for token requests");
  Unstructured request(Json{{"apiVersion", "authentication.k8s.io/v1"},
                            {"kind", "TokenRequest"},
                            {"spec", {{"expirationSeconds", seconds}}}});
  // Namespace and name must still be those of the service account here; obj is overwritten with
  // the Secret only after the answer.
  auto answer = token_client_->CreateSubresource(
      ctx, {"", "v1", "serviceaccounts"}, obj->GetNamespace(), obj->GetName(), "token", request);
  if (!answer.ok()) return answer.status();
  std::string token = answer->NestedString({"status", "token"}).value_or("");
  // The token travels only in the action's result: no Secret is stored.
  *obj = Unstructured(Json{{"apiVersion", "v1"},
                           {"kind", "Secret"},
                           {"metadata",
                            {{"name", obj->GetName()},
                             {"namespace", obj->GetNamespace()},
                             {"creationTimestamp", platform::kube::FormatTime(options_.now())}}},
                           {"stringData", {{"token", std::move(token)}}}});
  return {};
}

std::optional<RemoteResourceReconciler::Outcome> RemoteResourceReconciler::Remembered(
    const std::string& id, const std::string& action) const {
  std::lock_guard l(mu_);
  auto it = outcomes_.find(id);
  // A digest that differs means that the ID now asks for something else, so the caller runs it.
  // The old entry stays until Remember overwrites it.
  if (it == outcomes_.end() || it->second.action != action) return std::nullopt;
  // A copy is returned under the lock, so the caller can use it while other workers change the
  // map.
  return it->second;
}

void RemoteResourceReconciler::Remember(const std::string& id, Outcome outcome) {
  std::lock_guard l(mu_);
  outcomes_[id] = std::move(outcome);
}

void RemoteResourceReconciler::Forget(const std::string& id) {
  std::lock_guard l(mu_);
  // Erasing an ID that is not in the map does nothing, so callers need not check first.
  outcomes_.erase(id);
}

size_t RemoteResourceReconciler::RememberedOutcomes() const {
  std::lock_guard l(mu_);
  return outcomes_.size();
}

}  // namespace agent::pkg::intent_agent::controllers
