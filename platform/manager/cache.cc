/*
 * Serves reads of API-server objects from memory through one informer per kind, created on first
 * use and kept in a map guarded by a single mutex. A read first checks that the cache was started,
 * then finds or makes the informer, waits for it to sync and hands out copies. Informers made
 * before the start are only registered and get their loops when Run begins; later ones start at
 * once. Ending a loop means cancelling its context and waiting for its latch with the mutex free,
 * because a handler may itself be using the cache.
 */
#include "platform/manager/cache.h"

#include <optional>
#include <set>

#include "platform/kube/errors.h"
#include "platform/kube/selector.h"
#include "platform/thread/wait.h"

namespace platform::manager {

Status CacheNotStarted() {
  static const Status s = Status::Error("the cache is not started, can not read objects");
  return s;
}

// Registration and lookup both build the name here, so they agree: "owner" is indexed and searched
// as "field:owner".
std::string FieldIndexName(const std::string& field) { return "field:" + field; }

InformerCache::InformerCache(std::shared_ptr<kube::Client> client,
                             std::shared_ptr<kube::RESTMapper> mapper,
                             std::shared_ptr<Scheme> scheme, log_::KVLogger log,
                             std::map<kube::GroupVersionKind, TrimFunc> trims)
    : client_(std::move(client)),
      mapper_(std::move(mapper)),
      scheme_(std::move(scheme)),
      log_(std::move(log)),
      trims_(std::move(trims)) {}

InformerCache::~InformerCache() {
  std::map<kube::GroupVersionKind, std::unique_ptr<Entry>> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Emptying the map under the lock lets the waits below run without it.
    all.swap(informers_);
  }
  for (auto& [_, e] : all) Stop(*e);
}

// The caller holds mu_ and has set run_ctx_, which is dereferenced here. The child context lets
// one entry be cancelled alone, while the end of the run context still ends them all.
void InformerCache::StartLocked(Entry& e) {
  auto [ctx, cancel] = WithCancel(*run_ctx_);
  e.cancel = cancel;
  e.ended = std::make_shared<Latch>();
  // The callback owns a share of the latch, so setting it does not depend on the entry still
  // existing.
  e.informer->Start(ctx, loops_, [ended = e.ended] { ended->Set(); });
}

void InformerCache::Stop(Entry& e) {
  // An entry that was never started has neither a cancel function nor a latch, so stopping it
  // returns at once.
  if (e.cancel) e.cancel();
  if (e.ended) e.ended->Wait(Context::Background());
}

Result<std::shared_ptr<SharedInformer>> InformerCache::GetInformer(
    const Context& ctx, const kube::GroupVersionKind& gvk) {
  auto inf = KubeInformer(ctx, gvk);
  if (!inf.ok()) return inf.status();
  return std::shared_ptr<SharedInformer>(*inf);
}

Result<std::shared_ptr<Informer>> InformerCache::KubeInformer(const Context& ctx,
                                                              const kube::GroupVersionKind& gvk) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = informers_.find(gvk);
    if (it != informers_.end()) return it->second->informer;
  }
  // The lookup runs without the mutex, so two callers may both get here for one kind. The second
  // check under the lock lets the first create the entry and gives the other the same informer. A
  // failed lookup leaves no entry behind.
  auto mapping = kube::MappingFor(ctx, *mapper_, gvk);
  if (!mapping.ok()) return mapping.status();
  std::lock_guard<std::mutex> l(mu_);
  auto& e = informers_[gvk];
  if (!e) {
    e = std::make_unique<Entry>();
    auto trim = trims_.find(gvk);
    e->informer = std::make_shared<Informer>(client_, *mapping,
                                             log_.WithValues("gvk", gvk.String()), InformerScope{},
                                             trim == trims_.end() ? TrimFunc{} : trim->second);
    if (run_ctx_) StartLocked(*e);
  }
  return e->informer;
}

Result<std::shared_ptr<Informer>> InformerCache::SyncedInformer(const Context& ctx,
                                                                const kube::GroupVersionKind& gvk) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Checked first, so a read before the start fails at once and does not create an informer
    // whose sync it would wait for in vain.
    if (!run_ctx_) return CacheNotStarted();
  }
  auto inf = KubeInformer(ctx, gvk);
  if (!inf.ok()) return inf.status();
  if (!(*inf)->WaitForSync(ctx)) {
    return Status::Wrap("waiting for the cache of " + gvk.String() + " to sync: ", ctx.Err());
  }
  return inf;
}

Status InformerCache::Get(const Context& ctx, const kube::ObjectKey& key, kube::Object* out) {
  // The kind comes from `out` itself, so an unstructured object must carry its kind before the
  // call.
  auto gvk = scheme_->ObjectKind(*out);
  if (!gvk.ok()) return gvk.status();
  auto inf = SyncedInformer(ctx, *gvk);
  if (!inf.ok()) return inf.status();
  // A cluster-scoped object is filed without a namespace, whatever the
  // caller named (the API server drops it on create).
  kube::ObjectKey filed = key;
  if (!(*inf)->mapping().Namespaced()) filed.namespace_.clear();
  auto obj = (*inf)->Copy(filed.String());
  // The error has the shape of the server's own 404, so kube::IsNotFound works the same on cached
  // reads. `out` is left as it was.
  if (!obj) {
    return kube::NewAPIError(
        404, "NotFound",
        (*inf)->mapping().resource.GetGroupResource().String() + " \"" + key.name + "\" not found",
        gvk->group, (*inf)->mapping().resource.resource, key.name);
  }
  // A copy of its own: callers may change what they read.
  if (auto* u = dynamic_cast<kube::Unstructured*>(out)) {
    u->SetContent(std::move(obj->content()));
    return Status();
  }
  return FromJSON(obj->content(), out);
}

Result<std::vector<kube::Unstructured>> InformerCache::List(const Context& ctx,
                                                            const kube::GroupVersionKind& gvk,
                                                            const ListOptions& opts) {
  // Both selectors are parsed before the informer is touched, so a malformed one fails without
  // creating an informer or waiting for a sync.
  auto labels = kube::LabelSelector::Parse(opts.label_selector);
  if (!labels.ok()) return labels.status();
  auto fields = kube::FieldSelector::Parse(opts.field_selector);
  if (!fields.ok()) return fields.status();
  auto inf = SyncedInformer(ctx, gvk);
  if (!inf.ok()) return inf.status();

  // Namespace and indexed fields narrow the keys before anything is
  // decoded; labels and the other fields are checked on the copies.
  // Indexed fields may be computed values: trust the index.
  std::optional<std::set<std::string>> indexed;
  std::vector<const kube::FieldSelector::Term*> unindexed;
  for (const auto& t : fields->terms()) {
    if (!(*inf)->HasIndexer(FieldIndexName(t.path))) {
      unindexed.push_back(&t);
      continue;
    }
    auto keys = (*inf)->KeysByIndex(FieldIndexName(t.path), t.value);
    if (!keys.ok()) return keys.status();
    // Terms are joined by intersection: keys {a/one, a/two} for one term and {a/two} for the next
    // leave {a/two}. An unset `indexed` means no indexed term and lets every key pass; a set but
    // empty one lets none pass.
    if (!indexed) {
      indexed = std::move(*keys);
    } else {
      std::erase_if(*indexed, [&](const std::string& k) { return !keys->count(k); });
    }
  }
  const bool namespaced = (*inf)->mapping().Namespaced();
  // The slash keeps namespace "a" from matching a key such as "ab/x".
  const std::string prefix = opts.namespace_.empty() || !namespaced ? "" : opts.namespace_ + "/";
  auto copies = (*inf)->Copies([&](const std::string& key) {
    if (!prefix.empty() && key.compare(0, prefix.size(), prefix) != 0) return false;
    return !indexed || indexed->count(key) > 0;
  });

  std::vector<kube::Unstructured> out;
  for (auto& obj : copies) {
    if (!labels->Matches(obj.GetLabels())) continue;
    bool ok = true;
    for (const auto* t : unindexed) {
      ok = ok && kube::FieldValue(obj.content(), t->path) == t->value;
    }
    if (ok) out.push_back(std::move(obj));
  }
  return out;
}

Status InformerCache::IndexField(const Context& ctx, const kube::GroupVersionKind& gvk,
                                 const std::string& field, IndexFunc f) {
  auto inf = KubeInformer(ctx, gvk);
  if (!inf.ok()) return inf.status();
  return (*inf)->AddIndexer(FieldIndexName(field), std::move(f));
}

Result<std::vector<kube::Unstructured>> InformerCache::ListByIndex(
    const Context& ctx, const kube::GroupVersionKind& gvk, const std::string& field,
    const std::optional<std::string>& value) {
  auto inf = SyncedInformer(ctx, gvk);
  if (!inf.ok()) return inf.status();
  return (*inf)->CopiesByIndex(FieldIndexName(field), value);
}

// A cache whose Start runs Run must override Run, as InformerCache does, or the two would call
// each other without end.
thread::Task<Status> Cache::Run(const Context& ctx) { co_return Start(ctx); }

Status InformerCache::Start(const Context& ctx) { return thread::RunInline(Run(ctx)); }

thread::Task<Status> InformerCache::Run(const Context& ctx) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // run_ctx_ is never cleared, so a second run is refused even after the first has ended.
    if (run_ctx_) co_return Status::Error("the cache was already started");
    run_ctx_ = ctx;
    // Done under the same lock that set run_ctx_: an informer made concurrently is either in the
    // map by now or sees the context and starts itself, never both.
    for (auto& [_, e] : informers_) StartLocked(*e);
  }
  co_await thread::UntilDone(ctx);
  // Each loop ends with `ctx`; waited for outside the lock.
  std::vector<std::shared_ptr<Latch>> loops;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [_, e] : informers_) {
      if (e->cancel) e->cancel();
      // The latches are shared copies, since RemoveInformer may drop an entry while this waits.
      if (e->ended) loops.push_back(e->ended);
    }
  }
  for (auto& ended : loops) ended->Wait(Context::Background());
  co_return Status();
}

bool InformerCache::WaitForCacheSync(const Context& ctx) {
  std::vector<std::shared_ptr<Informer>> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Also false before the start, so callers can poll. Informers created after the snapshot below
    // are not waited for, and with none at all the answer is true.
    if (!run_ctx_) return false;
    for (auto& [_, e] : informers_) all.push_back(e->informer);
  }
  for (auto& inf : all) {
    if (!inf->WaitForSync(ctx)) return false;
  }
  return true;
}

Status InformerCache::RemoveInformer(const Context&, const kube::GroupVersionKind& gvk) {
  std::unique_ptr<Entry> e;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = informers_.find(gvk);
    if (it == informers_.end()) return Status();
    // Once unlinked, a use of the kind during the wait gets a new informer, not the ending one. Do
    // not call this from a handler of the same informer: Stop would wait for the loop that is
    // running it.
    e = std::move(it->second);
    informers_.erase(it);
  }
  Stop(*e);
  return Status();
}

}  // namespace platform::manager
