#include "agent/pkg/intent-agent/controllers/intent_cleaner.h"

#include <set>

#include "agent/pkg/intent-agent/adapter/crd_groups.h"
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
#include "platform/thread/wait.h"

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

using common::kSecretGVK;
const platform::kube::GroupVersionResource kCRDs{"apiextensions.k8s.io", "v1",
                                                 "customresourcedefinitions"};
// CRDs per page of their listing: each may hold a large schema.
constexpr int64_t kCRDPageSize = 50;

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
      intents_(deps.intents),
      keeper_(deps.keeper),
      log_(deps.log.WithName("intent-cleaner")),
      cluster_uid_(deps.cluster_uid),
      update_cluster_uid_(deps.update_cluster_uid),
      detach_lock_(deps.detach_lock),
      options_(options) {}

Status IntentCleaner::SetupWithManager(platform::manager::Manager& mgr) {
  cache_ = mgr.GetCache();
  return mgr.Add(platform::manager::TaskRunnableFunc(
      [self = shared_from_this()](const Context& ctx) { return self->Serve(ctx); }));
}

Status IntentCleaner::Start(const Context& ctx) { return platform::thread::RunInline(Serve(ctx)); }

platform::thread::Task<Status> IntentCleaner::Serve(const Context& ctx) {
  log_.Info("starting intent cleaner", "check interval",
            platform::duration::FormatDuration(options_.interval));
  // The first pass as soon as the intents are known, not an interval later:
  // an agent that restarts more often than that would never sweep.
  while (!ctx.Done()) {
    Status synced = IntentsSynced(ctx);
    if (synced.ok()) {
      Run(ctx);
      break;
    }
    if (ctx.Done()) break;
    log_.Error(synced, "waiting for the intents");
    // A wait that failed at once is not tried again at once.
    co_await platform::thread::SleepFor(ctx, *platform::RealClock(), std::chrono::seconds(1));
  }
  // Ticks that fell during a pass collapse into one pass at once.
  platform::Ticker ticker(platform::RealClock(), options_.interval);
  while (co_await platform::thread::NextTick(ctx, ticker)) Run(ctx);
  log_.Info("shutting down intent cleaner");
  co_return Status();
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
  // Every pass: a withdrawal the reconcilers missed may be of any kind.
  if (Status s = DeleteWithdrawn(ctx); !s.ok()) {
    log_.Error(s, "deleting objects of withdrawn intents");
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

Status IntentCleaner::IntentsSynced(const Context& ctx) {
  if (!cache_) return {};
  auto [bounded, cancel] = platform::WithTimeout(ctx, options_.cache_wait);
  auto informer = cache_->GetInformer(bounded, adapter::kIntentGvk);
  bool synced = informer.ok() && (*informer)->WaitForSync(bounded);
  cancel();
  if (!informer.ok()) return Status::Wrap("the intent informer: ", informer.status());
  if (!synced) return Status::Error("the intents have not been listed yet");
  return {};
}

std::vector<platform::kube::GroupVersionKind> IntentCleaner::KindsToSweep(const Context& ctx,
                                                                          Status* failed) {
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<platform::kube::GroupVersionKind> out;
  auto add = [&](const platform::kube::GroupVersionKind& gvk) {
    if (seen.emplace(gvk.group, gvk.kind).second) out.push_back(gvk);
  };
  // From the API server: the keeper knows a CRD only once the discovery
  // controller has been through it, which may come after a pass.
  const std::set<std::string> groups = adapter::IntentCRDGroups();
  platform::kube::ListOptions opts;
  opts.limit = kCRDPageSize;
  do {
    auto [bounded, cancel] = platform::WithTimeout(ctx, options_.sweep_page_wait);
    auto page = client_->api()->List(bounded, kCRDs, "", opts);
    cancel();
    if (!page.ok()) {
      *failed = Status::Wrap("listing the CRDs of intent kinds: ", page.status());
      break;
    }
    for (const auto& crd : page->items) {
      if (groups.count(crd.NestedString({"spec", "group"}).value_or("")) == 0) continue;
      // A CRD that serves no version holds nothing to list.
      auto kinds = kind::ServedKinds(crd);
      if (kinds.ok() && !kinds->empty()) add(kinds->front());
    }
    opts.continue_token = page->continue_token;
  } while (!opts.continue_token.empty());
  for (const auto& gvk : kind::KindsToSweep(*keeper_)) add(gvk);
  return out;
}

Status IntentCleaner::LookUpIntent(const Context& ctx, const std::string& id) {
  adapter::Intent intent;
  auto [read, cancel] = platform::WithTimeout(ctx, options_.cache_wait);
  Status got = intents_->Get(read, id, &intent);
  cancel();
  return got;
}

Status IntentCleaner::DeleteWithdrawn(const Context& ctx) {
  // Objects stamped with no UID belong to no cluster.
  if (cluster_uid_.empty()) return {};
  // An intent cache that has not listed yet would find no intent at all.
  if (Status s = IntentsSynced(ctx); !s.ok()) {
    return Status::Wrap("nothing judged withdrawn: ", s);
  }
  Status failed;
  auto fail = [&](Status s) {
    if (failed.ok()) failed = std::move(s);
  };
  Status listed_kinds;
  std::vector<platform::kube::GroupVersionKind> kinds = KindsToSweep(ctx, &listed_kinds);
  fail(std::move(listed_kinds));
  for (const auto& gvk : kinds) {
    if (Status s = SweepKind(ctx, gvk, "", fail); !s.ok()) return s;
  }
  if (Status s = SweepKind(ctx, kSecretGVK,
                           common::CrdTypeLabel() + "=" + common::kManagedSecretCrdType, fail);
      !s.ok()) {
    return s;
  }
  return failed;
}

Status IntentCleaner::SweepKind(const Context& ctx, const platform::kube::GroupVersionKind& gvk,
                                const std::string& label_selector,
                                const std::function<void(Status)>& fail) {
  const std::string kind = gvk.String();
  auto mapping = client_->mapper()->RESTMappingFor(ctx, {gvk.group, gvk.kind}, {gvk.version});
  // A kind no longer served holds no objects.
  if (!mapping.ok() && platform::kube::IsNoMatchError(mapping.status())) return {};
  if (!mapping.ok()) {
    fail(Status::Wrap("listing objects of withdrawn intents (gvk=" + kind + "): ",
                      mapping.status()));
    return {};
  }
  platform::kube::ListOptions opts;
  opts.limit = options_.sweep_page_size;
  opts.label_selector = label_selector;
  // Kept from a page until its deletes: only what a delete needs.
  std::vector<Listed> withdrawn;
  do {
    {
      auto [bounded, cancel] = platform::WithTimeout(ctx, options_.sweep_page_wait);
      auto page = client_->api()->List(bounded, mapping->resource, "", opts);
      cancel();
      if (!page.ok()) {
        // What earlier pages left is deleted already; a later pass lists
        // the kind from its start.
        fail(Status::Wrap("listing objects of withdrawn intents (gvk=" + kind + "): ",
                          page.status()));
        return {};
      }
      opts.continue_token = std::move(page->continue_token);
      for (const auto& obj : page->items) {
        if (!common::AppliedByThisCluster(obj, cluster_uid_)) continue;
        std::string id = Annotation(obj, common::kIntentIDAnnotation);
        if (id.empty()) continue;
        if (gvk == kSecretGVK &&
            platform::strings::EqualFold(Annotation(obj, RetainAnnotation().c_str()), "true")) {
          continue;
        }
        Status got = LookUpIntent(ctx, id);
        if (got.ok()) continue;
        if (!platform::kube::IsNotFound(got)) {
          // Each look-up would wait its bound again: the rest of the kind
          // waits for the next pass.
          fail(Status::Wrap("reading intent " + id + ": ", got));
          return {};
        }
        withdrawn.push_back({obj.GetName(), obj.GetNamespace(), obj.GetUID(),
                             obj.GetResourceVersion(), std::move(id)});
      }
    }
    for (const auto& w : withdrawn) {
      // Nothing is deleted once a detach has begun; a later pass sweeps.
      if (detach_lock_ && detach_lock_->IsLocked()) {
        return Status::Error("detach in progress, objects of withdrawn intents left");
      }
      // Again: an intent put back since its page was read (with the same
      // body it writes nothing, so the preconditions below would not
      // catch it) keeps its object.
      if (Status got = LookUpIntent(ctx, w.intent_id); got.ok()) {
        continue;
      } else if (!platform::kube::IsNotFound(got)) {
        fail(Status::Wrap("reading intent " + w.intent_id + ": ", got));
        return {};
      }
      Unstructured obj;
      obj.SetGroupVersionKind(mapping->gvk);
      // An Unstructured takes any metadata.
      obj.SetName(w.name).IgnoreError();
      obj.SetNamespace(w.ns).IgnoreError();
      obj.SetUID(w.uid).IgnoreError();
      obj.SetResourceVersion(w.resource_version).IgnoreError();
      common::ObjectLogger(log_, &obj)
          .Info("deleting object of withdrawn intent", "intentID", w.intent_id);
      // As listed only: one changed since (taken over by a new intent) fails
      // with a conflict, and the next pass judges it anew.
      auto [bounded, cancel] = platform::WithTimeout(ctx, options_.cache_wait);
      Status s = common::DeleteListed(bounded, *client_, obj);
      cancel();
      if (!s.ok() && !platform::kube::IsNotFound(s)) {
        fail(Status::Wrap("deleting object of withdrawn intent " + w.intent_id + ": ", s));
      }
    }
    withdrawn.clear();
  } while (!opts.continue_token.empty());
  return {};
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
      if (!common::AppliedByThisCluster(obj, cluster_uid_)) continue;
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
  Status s = intents_->Get(bounded, id, &intent);
  cancel();
  if (!s.ok()) return s;
  const auto* msg = intent.message();
  std::string body = msg != nullptr ? msg->spec().body().raw() : "";
  auto desired = Unstructured::FromJSON(body);
  if (!desired.ok()) return desired.status();
  return NamesObject(*desired, obj);
}

}  // namespace agent::pkg::intent_agent::controllers
