#include "extensions/pkg/kubernetes/client/apply.h"

#include <thread>

#include "extensions/pkg/kubernetes/client/apply_annotations.h"
#include "platform/kube/errors.h"
#include "platform/kube/gojson.h"
#include "platform/kube/merge_patch.h"
#include "platform/strings/strings.h"

namespace extensions::pkg::kubernetes::client {

using platform::Context;
using platform::Result;
using platform::Status;
using platform::kube::Json;
using platform::kube::Unstructured;
namespace kube = platform::kube;

namespace {

// A conflict is retried, and a deletion polled for, once a second.
constexpr platform::backoff::Policy kRetryBackOff{.initial_interval = std::chrono::seconds(1),
                                                  .multiplier = 1.0,
                                                  .max_interval = std::chrono::seconds(1),
                                                  .randomization = 0};

// Go's %v of an unstructured object prints its map; the JSON is the
// readable equivalent.
std::string Describe(const Unstructured& obj) { return obj.ToJSON(); }

}  // namespace

Status AddSourceToErr(const std::string& verb, const std::string& source, const Status& err) {
  if (source.empty() || err.ok()) return err;
  if (const kube::APIStatusError* d = kube::APIStatus(err)) {
    return kube::WithAPIMessage(
        err, "error when " + verb + " " + platform::strings::Quote(source) + ": " + d->Message());
  }
  return Status::Wrap("failed for " + verb + " " + platform::strings::Quote(source) + ": ", err);
}

Status RunDelete(const Context& ctx, const std::string& ns, const std::string& name,
                 const kube::RESTMapping& mapping, kube::Client& c, bool cascade,
                 int64_t grace_period, bool server_dry_run) {
  kube::DeleteOptions opts;
  if (grace_period >= 0) opts.grace_period_seconds = grace_period;
  if (server_dry_run) opts.dry_run = {kube::kDryRunAll};
  opts.propagation_policy =
      cascade ? kube::kDeletePropagationForeground : kube::kDeletePropagationOrphan;
  std::string scoped_ns = mapping.scope == kube::kRESTScopeNamespace ? ns : "";
  return c.Delete(ctx, mapping.resource, scoped_ns, name, opts);
}

PatchOutcome Patcher::PatchSimple(const Context& ctx, const Unstructured& obj,
                                  const std::string& modified, const std::string& source,
                                  const std::string& ns, const std::string& name) {
  auto current = EncodeObject(obj);
  if (!current.ok()) {
    return {"", std::nullopt,
            AddSourceToErr("serializing current configuration from: " + Describe(obj), source,
                           current.status())};
  }
  auto original = GetOriginalConfiguration(obj);
  if (!original.ok()) {
    return {"", std::nullopt,
            AddSourceToErr("retrieving original configuration from: " + Describe(obj), source,
                           original.status())};
  }
  // An annotation written before server metadata was kept out of it still
  // holds a resourceVersion: diffed as is, it would either send that stale
  // version or remove the live one.
  if (!original->empty()) {
    if (auto parsed = Unstructured::FromJSON(*original); parsed.ok()) {
      Json before = parsed->content();
      parsed->StripServerFields();
      if (parsed->content() != before) *original = kube::GoJSON(parsed->content()) + "\n";
    }
  }
  auto patch = kube::CreateThreeWayMergePatch(
      *original, modified, *current,
      {kube::RequireKeyUnchanged("apiVersion"), kube::RequireKeyUnchanged("kind"),
       kube::RequireMetadataKeyUnchanged("name")});
  if (!patch.ok()) {
    if (patch.status().Find<kube::PreconditionFailedError>() != nullptr) {
      return {"", std::nullopt,
              AddSourceToErr("at least one of apiVersion, kind and name was changed", source,
                             patch.status())};
    }
    return {"", std::nullopt,
            AddSourceToErr("creating patch with original: " + *original +
                               ", modified: " + modified + ", current: " + *current,
                           source, patch.status())};
  }
  std::string bytes = kube::GoJSON(*patch);
  if (bytes == "{}") return {bytes, obj, Status()};
  if (resource_version) {
    Json& meta = (*patch)["metadata"];
    if (!meta.is_object() && !meta.is_null()) {
      return {"", std::nullopt,
              AddSourceToErr("insert resourceVersion in patch", source,
                             Status::Error("metadata of the patch is not an object"))};
    }
    meta["resourceVersion"] = *resource_version;
    bytes = kube::GoJSON(*patch);
  }
  kube::PatchOptions opts;
  if (server_dry_run) opts.dry_run = {kube::kDryRunAll};
  auto out = helper->Patch(ctx, ns, name, kube::PatchType::kMerge, bytes, opts);
  if (!out.ok()) return {bytes, std::nullopt, out.status()};
  return {bytes, std::move(*out), Status()};
}

PatchOutcome Patcher::Patch(const Context& ctx, const Unstructured& current,
                            const std::string& modified, const std::string& source,
                            const std::string& ns, const std::string& name) {
  PatchOutcome out = PatchSimple(ctx, current, modified, source, ns, name);
  int attempts = retries == 0 ? 5 : retries;
  Unstructured live = current;
  for (int i = 1; i <= attempts && !out.error.ok() && kube::IsConflict(out.error); ++i) {
    if (i > 1) back_off->Sleep(ctx, kRetryBackOff.Interval(i - 2));
    auto fresh = helper->Get(ctx, ns, name, false);
    if (!fresh.ok()) return {"", std::nullopt, fresh.status()};
    live = std::move(*fresh);
    out = PatchSimple(ctx, live, modified, source, ns, name);
  }
  // Only for what no patch can do: a change of an immutable field. Another
  // Invalid answer (an admission denial among them) would refuse the
  // re-creation just the same, after the object was deleted.
  if (!out.error.ok() && (kube::IsConflict(out.error) || kube::IsImmutableFieldChange(out.error)) &&
      force) {
    return DeleteAndCreate(ctx, live, modified, ns, name);
  }
  return out;
}

Status Patcher::WaitForDeletion(const Unstructured& original, const std::string& ns,
                                const std::string& name) {
  auto start = back_off->Now();
  auto terminating_until = start + timeout + kTerminatingWait;
  // The delete was accepted, so the object is going until a read shows it
  // staying; a failed read (throttled, slow) says nothing either way.
  bool terminating = true;
  Status last_read;
  for (;;) {
    // Each read gets its own bound, not the caller's (the object is already
    // deleted): a slow read must not eat the wait.
    auto [poll_ctx, cancel] = platform::WithTimeout(Context::Background(), timeout);
    auto got = helper->Get(poll_ctx, ns, name, false);
    cancel();
    if (got.ok()) {
      // Someone else created the object again: ours is gone.
      if (!original.GetUID().empty() && got->GetUID() != original.GetUID()) return Status();
      terminating = !got->GetDeletionTimestamp().empty();
      last_read = Status();
    } else if (kube::IsNotFound(got.status())) {
      return Status();
    } else {
      last_read = got.status();
    }
    auto now = back_off->Now();
    if (now - start >= timeout) {
      // A deletion still in progress (a foreground deletion waiting for its
      // dependents, finalizers) will end with the object gone; giving up now
      // would leave nothing to create it again. Keep waiting for it, within
      // a bound.
      if (!terminating || now >= terminating_until) {
        if (!last_read.ok()) return last_read;
        return Status::Error("timed out waiting for the condition");
      }
    }
    // Bounded by Timeout above, not by a caller's context.
    back_off->Sleep(Context::Background(), kRetryBackOff.Interval(0));
  }
}

PatchOutcome Patcher::DeleteAndCreate(const Context& ctx, const Unstructured& original,
                                      const std::string& modified, const std::string& ns,
                                      const std::string& name) {
  if (Status s =
          RunDelete(ctx, ns, name, mapping, *dynamic_client, cascade, grace_period, server_dry_run);
      !s.ok()) {
    return {modified, std::nullopt, s};
  }
  // The caller's cancellation must not stop the re-creation once the
  // object is deleted. Whatever the wait ended with, the creates follow:
  // one of them succeeds once the object is gone, and while it is still
  // there both are refused and change nothing.
  Status waited = WaitForDeletion(original, ns, name);
  kube::CreateOptions opts;
  if (server_dry_run) opts.dry_run = {kube::kDryRunAll};
  Result<Unstructured> created = [&]() -> Result<Unstructured> {
    auto desired = Unstructured::FromJSON(modified);
    if (!desired.ok()) return desired.status();
    // A create that carries the server's metadata of the old object (above
    // all its resourceVersion) is refused.
    desired->StripServerFields();
    // Not the caller's context: the object is deleted and must be created.
    auto [create_ctx, cancel] = platform::WithTimeout(Context::Background(), timeout);
    auto r = helper->Create(create_ctx, ns, true, *desired, opts);
    cancel();
    return r;
  }();
  if (created.ok()) return {modified, std::move(*created), Status()};
  Unstructured restore = original;
  restore.StripServerFields();
  // The restore has a bound of its own: a create that used up its time must
  // not leave the object deleted.
  auto [restore_ctx, cancel_restore] =
      platform::WithTimeout(Context::Background(), restore_timeout);
  auto restored = helper->Create(restore_ctx, ns, true, restore, opts);
  cancel_restore();
  if (!restored.ok()) {
    // Still there: the deletion has not ended, and the wait's error says why.
    if (!waited.ok() && kube::IsAlreadyExists(restored.status())) {
      return {modified, std::nullopt, waited};
    }
    return {modified, std::nullopt,
            Status::Wrap("restore object when " + created.status().message() + " occurred: ",
                         restored.status())};
  }
  return {modified, std::move(*restored), created.status()};
}

}  // namespace extensions::pkg::kubernetes::client
