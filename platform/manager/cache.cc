#include "platform/manager/cache.h"

#include "platform/kube/errors.h"
#include "platform/kube/selector.h"

namespace platform::manager {

Status CacheNotStarted() {
  static const Status s = Status::Error("the cache is not started, can not read objects");
  return s;
}

std::string FieldIndexName(const std::string& field) { return "field:" + field; }

InformerCache::InformerCache(std::shared_ptr<kube::Client> client,
                             std::shared_ptr<kube::RESTMapper> mapper,
                             std::shared_ptr<Scheme> scheme, log_::KVLogger log)
    : client_(std::move(client)),
      mapper_(std::move(mapper)),
      scheme_(std::move(scheme)),
      log_(std::move(log)) {}

InformerCache::~InformerCache() {
  std::map<kube::GroupVersionKind, std::unique_ptr<Entry>> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    all.swap(informers_);
  }
  for (auto& [_, e] : all) {
    if (e->cancel) e->cancel();
    if (e->thread.joinable()) e->thread.join();
  }
}

void InformerCache::StartLocked(Entry& e) {
  auto [ctx, cancel] = WithCancel(*run_ctx_);
  e.cancel = cancel;
  auto inf = e.informer;
  e.thread = std::thread([inf, ctx = ctx] { inf->Run(ctx); });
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
  auto mapping = kube::MappingFor(ctx, *mapper_, gvk);
  if (!mapping.ok()) return mapping.status();
  std::lock_guard<std::mutex> l(mu_);
  auto& e = informers_[gvk];
  if (!e) {
    e = std::make_unique<Entry>();
    e->informer =
        std::make_shared<Informer>(client_, *mapping, log_.WithValues("gvk", gvk.String()));
    if (run_ctx_) StartLocked(*e);
  }
  return e->informer;
}

Result<std::shared_ptr<Informer>> InformerCache::SyncedInformer(const Context& ctx,
                                                                const kube::GroupVersionKind& gvk) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!run_ctx_) return CacheNotStarted();
  }
  auto inf = KubeInformer(ctx, gvk);
  if (!inf.ok()) return inf.status();
  if (!(*inf)->WaitForSync(ctx)) {
    return Status::Wrap("waiting for the cache of " + gvk.String() + " to sync: ", ctx.Err());
  }
  return inf;
}

Status InformerCache::Get(const Context& ctx, const ObjectKey& key, kube::Object* out) {
  auto gvk = scheme_->ObjectKind(*out);
  if (!gvk.ok()) return gvk.status();
  auto inf = SyncedInformer(ctx, *gvk);
  if (!inf.ok()) return inf.status();
  auto obj = (*inf)->GetByKey(key.String());
  if (!obj) {
    return kube::NewAPIError(
        404, "NotFound",
        (*inf)->mapping().resource.GetGroupResource().String() + " \"" + key.name + "\" not found",
        gvk->group, (*inf)->mapping().resource.resource, key.name);
  }
  // A copy: callers may change what they read.
  return FromJSON(obj->content(), out);
}

Result<std::vector<kube::Unstructured>> InformerCache::List(const Context& ctx,
                                                            const kube::GroupVersionKind& gvk,
                                                            const ListOptions& opts) {
  auto labels = kube::LabelSelector::Parse(opts.label_selector);
  if (!labels.ok()) return labels.status();
  auto fields = kube::FieldSelector::Parse(opts.field_selector);
  if (!fields.ok()) return fields.status();
  auto inf = SyncedInformer(ctx, gvk);
  if (!inf.ok()) return inf.status();

  std::vector<ObjectPtr> candidates;
  bool indexed = false;
  // One indexed term narrows the listing; the others are checked below.
  for (const auto& t : fields->terms()) {
    if ((*inf)->HasIndexer(FieldIndexName(t.path))) {
      auto got = (*inf)->ByIndex(FieldIndexName(t.path), t.value);
      if (!got.ok()) return got.status();
      candidates = std::move(*got);
      indexed = true;
      break;
    }
  }
  if (!indexed) candidates = (*inf)->List();

  std::vector<kube::Unstructured> out;
  for (const auto& obj : candidates) {
    if (!opts.namespace_.empty() && obj->GetNamespace() != opts.namespace_) continue;
    if (!labels->Matches(obj->GetLabels())) continue;
    bool ok = true;
    for (const auto& t : fields->terms()) {
      if ((*inf)->HasIndexer(FieldIndexName(t.path))) {
        // Indexed fields may be computed values; trust the index.
        auto got = (*inf)->ByIndex(FieldIndexName(t.path), t.value);
        bool found = false;
        if (got.ok()) {
          for (const auto& g : *got) found = found || g == obj;
        }
        ok = ok && found;
      } else {
        ok = ok && kube::FieldValue(obj->content(), t.path) == t.value;
      }
    }
    if (ok) out.push_back(*obj);
  }
  return out;
}

Status InformerCache::IndexField(const Context& ctx, const kube::GroupVersionKind& gvk,
                                 const std::string& field, IndexFunc f) {
  auto inf = KubeInformer(ctx, gvk);
  if (!inf.ok()) return inf.status();
  return (*inf)->AddIndexer(FieldIndexName(field), std::move(f));
}

Status InformerCache::Start(const Context& ctx) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (run_ctx_) return Status::Error("the cache was already started");
    run_ctx_ = ctx;
    for (auto& [_, e] : informers_) StartLocked(*e);
  }
  ctx.Wait();
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [_, e] : informers_) {
      if (e->cancel) e->cancel();
    }
    for (auto& [_, e] : informers_) {
      if (e->thread.joinable()) e->thread.join();
    }
  }
  return Status();
}

bool InformerCache::WaitForCacheSync(const Context& ctx) {
  std::vector<std::shared_ptr<Informer>> all;
  {
    std::lock_guard<std::mutex> l(mu_);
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
    e = std::move(it->second);
    informers_.erase(it);
  }
  if (e->cancel) e->cancel();
  if (e->thread.joinable()) e->thread.join();
  return Status();
}

}  // namespace platform::manager
