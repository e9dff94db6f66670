#include "agent/pkg/intent-agent/controllers/intent_cleaner.h"

#include <set>

#include "agent/pkg/intent-agent/adapter/intent.h"
#include "agent/pkg/intent-agent/common/coordinates.h"
#include "agent/pkg/intent-agent/common/intent_index.h"
#include "agent/pkg/intent-agent/common/keys.h"
#include "agent/pkg/intent-agent/controllers/managedsecret_controller.h"
#include "platform/context/ticker.h"
#include "platform/duration/duration.h"
#include "platform/kube/errors.h"
#include "platform/kube/rest_mapper.h"
#include "platform/strings/strings.h"

namespace agent::pkg::intent_agent::controllers {

using platform::Context;
using platform::Result;
using platform::Status;
using platform::kube::Unstructured;

namespace {

std::string Annotation(const Unstructured& u, const char* key) {
  auto a = u.GetAnnotations();
  auto it = a.find(key);
  return it == a.end() ? "" : it->second;
}

const platform::kube::GroupVersionKind kSecretGVK{"", "v1", "Secret"};
// Page size of the first pass's listings: one page is held at a time.
constexpr int64_t kSweepPageSize = 500;

// Whether the body names the live object: the same group, kind and name,
// in its namespace. The version is left out (the object answers through
// every version its CRD serves), and so is the body's namespace when the
// object has none (the API server drops it for cluster-scoped kinds).
bool NamesObject(const Unstructured& body, const Unstructured& live) {
  const auto b = body.GetObjectKind();
  const auto l = live.GetObjectKind();
  if (b.group != l.group || b.kind != l.kind || body.GetName() != live.GetName()) return false;
  return live.GetNamespace().empty() || body.GetNamespace() == live.GetNamespace();
}

}  // namespace

IntentCleaner::IntentCleaner(const Dependencies& deps, IntentCleanerOptions options)
    : client_(deps.client),
      keeper_(deps.keeper),
      log_(deps.log.WithName("intent-cleaner")),
      cluster_uid_(deps.cluster_uid),
      update_cluster_uid_(deps.update_cluster_uid),
      detach_lock_(deps.detach_lock),
      options_(options) {}

Status IntentCleaner::Start(const Context& ctx) {
  log_.Info("starting intent cleaner", "check interval",
            platform::duration::FormatDuration(options_.interval));
  // Ticks that fell during a pass collapse into one pass at once.
  platform::Ticker ticker(platform::RealClock(), options_.interval);
  while (ticker.Wait(ctx)) Run(ctx);
  log_.Info("shutting down intent cleaner");
  return {};
}

void IntentCleaner::Run(const Context& ctx) {
  if (detach_lock_ && detach_lock_->IsLocked()) {
    log_.V(1).Info("detach in progress, skipping intent clean-up");
    return;
  }
  if (Status s =
          common::RefreshClusterUID(ctx, update_cluster_uid_, client_->api(), &cluster_uid_, log_);
      !s.ok()) {
    // The empty UID is logged by the refresh itself.
    if (s.message() != common::kClusterUIDEmpty) log_.Error(s, "failed to update clusterUID");
    return;
  }
  if (!swept_) {
    if (Status s = DeleteWithdrawn(ctx); s.ok()) {
      swept_ = true;
    } else {
      // Swept again by the next pass.
      log_.Error(s, "deleting objects of withdrawn intents");
    }
  }
  auto found = ListActualIntents(ctx);
  if (!found.ok()) {
    log_.Error(found.status(), "fetching actual intents");
    return;
  }
  if (Status s = CleanIntents(ctx, found->garbage); !s.ok()) {
    log_.Error(s, "deleting unknown/duplicate intents");
  }
}

Result<ActualIntents> IntentCleaner::ListActualIntents(const Context& ctx) {
  ActualIntents out;
  // An object met again (through another version of its kind) is the same
  // object, never its own duplicate.
  std::set<std::string> seen;
  for (const auto& gvk : kind::KindsToList(*keeper_)) {
    auto [bounded, cancel] = platform::WithTimeout(ctx, options_.cache_wait);
    auto items = client_->List(bounded, gvk, {});
    cancel();
    if (!items.ok()) {
      return Status::Wrap("listing existing intents (gvk=" + gvk.String() + "): ", items.status());
    }
    for (auto& obj : *items) {
      if (cluster_uid_.empty() || Annotation(obj, common::kClusterUIDAnnotation) != cluster_uid_) {
        continue;
      }
      std::string id = Annotation(obj, common::kIntentIDAnnotation);
      if (id.empty()) continue;
      if (std::string uid = obj.GetUID(); !uid.empty() && !seen.insert(std::move(uid)).second) {
        continue;
      }
      auto kept = out.intents.find(id);
      if (kept == out.intents.end()) {
        out.intents.emplace(id, std::move(obj));
        continue;
      }
      auto named = ValidateIntent(ctx, id, obj);
      if (!named.ok() && !platform::kube::IsNotFound(named.status())) {
        log_.Error(named.status(), "could not validate duplicate intent, skipping delete",
                   "intentID", id);
        continue;
      }
      if (named.ok() && *named) {
        out.garbage.push_back(std::move(kept->second));
        kept->second = std::move(obj);
      } else {
        out.garbage.push_back(std::move(obj));
      }
    }
  }
  return out;
}

Status IntentCleaner::DeleteWithdrawn(const Context& ctx) {
  // Objects stamped with no UID belong to no cluster.
  if (cluster_uid_.empty()) return {};
  struct Sweep {
    platform::kube::GroupVersionKind gvk;
    std::string label_selector;
  };
  std::vector<Sweep> sweeps;
  for (auto& gvk : kind::KindsToSweep(*keeper_)) sweeps.push_back({std::move(gvk), ""});
  sweeps.push_back({kSecretGVK, common::CrdTypeLabel() + "=" + common::kManagedSecretCrdType});

  Status failed;
  auto fail = [&](Status s) {
    if (failed.ok()) failed = std::move(s);
  };
  for (const auto& sweep : sweeps) {
    const std::string kind = sweep.gvk.String();
    auto mapping = client_->mapper()->RESTMappingFor(ctx, {sweep.gvk.group, sweep.gvk.kind},
                                                     {sweep.gvk.version});
    // A kind no longer served holds no objects.
    if (!mapping.ok() && platform::kube::IsNoMatchError(mapping.status())) continue;
    if (!mapping.ok()) {
      fail(Status::Wrap("listing objects of withdrawn intents (gvk=" + kind + "): ",
                        mapping.status()));
      continue;
    }
    // Kept from a page: only the objects to delete.
    std::vector<Unstructured> withdrawn;
    platform::kube::ListOptions opts;
    opts.limit = kSweepPageSize;
    opts.label_selector = sweep.label_selector;
    auto [bounded, cancel] = platform::WithTimeout(ctx, options_.sweep_list_wait);
    auto listed = client_->api()->ListPages(
        bounded, mapping->resource, "", opts, [&](platform::kube::UnstructuredList& page) {
          for (auto& obj : page.items) {
            if (Annotation(obj, common::kClusterUIDAnnotation) != cluster_uid_) continue;
            const std::string id = Annotation(obj, common::kIntentIDAnnotation);
            if (id.empty()) continue;
            if (sweep.gvk == kSecretGVK &&
                platform::strings::EqualFold(Annotation(obj, RetainAnnotation().c_str()), "true")) {
              continue;
            }
            adapter::Intent intent;
            auto [read, cancel_read] = platform::WithTimeout(ctx, options_.cache_wait);
            Status got = client_->Get(read, {"", id}, &intent);
            cancel_read();
            if (got.ok()) continue;
            if (!platform::kube::IsNotFound(got)) {
              fail(Status::Wrap("reading intent " + id + ": ", got));
              continue;
            }
            obj.SetGroupVersionKind(mapping->gvk);
            withdrawn.push_back(std::move(obj));
          }
          return Status();
        });
    cancel();
    if (!listed.ok()) {
      fail(Status::Wrap("listing objects of withdrawn intents (gvk=" + kind + "): ",
                        listed.status()));
    }
    for (const auto& obj : withdrawn) {
      // Nothing is deleted once a detach has begun; a later pass sweeps.
      if (detach_lock_ && detach_lock_->IsLocked()) {
        return Status::Error("detach in progress, objects of withdrawn intents left");
      }
      const std::string id = Annotation(obj, common::kIntentIDAnnotation);
      common::ObjectLogger(log_, &obj).Info("deleting object of withdrawn intent", "intentID", id);
      // As listed only: one changed since (taken over by a new intent) fails
      // with a conflict, and the next pass judges it anew.
      Status s = common::DeleteListed(ctx, *client_, obj);
      if (!s.ok() && !platform::kube::IsNotFound(s)) {
        fail(Status::Wrap("deleting object of withdrawn intent " + id + ": ", s));
      }
    }
  }
  return failed;
}

Status IntentCleaner::CleanIntents(const Context& ctx, const std::vector<Unstructured>& garbage) {
  for (const auto& obj : garbage) {
    common::ObjectLogger(log_, &obj).Info("deleting unknown/duplicate intent");
    Status s = common::DeleteListed(ctx, *client_, obj);
    // A conflict: the object was replaced since the listing; the next pass
    // judges the new one.
    if (!s.ok() && !platform::kube::IsNotFound(s) && !platform::kube::IsConflict(s)) {
      return Status::Wrap("deleting unknown/duplicate intent " + obj.GetName() + ": ", s);
    }
  }
  return {};
}

Result<bool> IntentCleaner::ValidateIntent(const Context& ctx, const std::string& id,
                                           const Unstructured& obj) {
  adapter::Intent intent;
  auto [bounded, cancel] = platform::WithTimeout(ctx, options_.cache_wait);
  Status s = client_->Get(bounded, {"", id}, &intent);
  cancel();
  if (!s.ok()) return s;
  const auto* msg = intent.message();
  std::string body = msg != nullptr ? msg->spec().body().raw() : "";
  auto desired = Unstructured::FromJSON(body);
  if (!desired.ok()) return desired.status();
  return NamesObject(*desired, obj);
}

}  // namespace agent::pkg::intent_agent::controllers
