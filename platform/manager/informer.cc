#include "platform/manager/informer.h"

#include <algorithm>
#include <chrono>

#include "platform/kube/errors.h"

namespace platform::manager {
namespace {

// Cached objects stay compact: field ownership is bulky and nothing here
// reads it.
ObjectPtr Compact(kube::Unstructured obj) {
  obj.RemoveNested({"metadata", "managedFields"});
  return std::make_shared<const kube::Unstructured>(std::move(obj));
}

}  // namespace

std::string ObjectKeyOf(const kube::Object& obj) {
  auto ns = obj.GetNamespace();
  return ns.empty() ? obj.GetName() : ns + "/" + obj.GetName();
}

Informer::Informer(std::shared_ptr<kube::Client> client, kube::RESTMapping mapping,
                   log_::KVLogger log)
    : client_(std::move(client)), mapping_(std::move(mapping)), log_(std::move(log)) {}

bool Informer::HasSynced() const {
  std::lock_guard<std::mutex> l(mu_);
  return synced_;
}

bool Informer::WaitForSync(const Context& ctx) const {
  auto reg = ctx.OnDone([this] {
    std::lock_guard<std::mutex> l(mu_);
    synced_cv_.notify_all();
  });
  std::unique_lock<std::mutex> l(mu_);
  synced_cv_.wait(l, [&] { return synced_ || ctx.Done(); });
  return synced_;
}

uint64_t Informer::AddEventHandler(ResourceEventHandler h) {
  std::lock_guard<std::mutex> d(dispatch_mu_);
  uint64_t id = next_handler_++;
  if (h.on_add) {
    for (const auto& obj : List()) h.on_add(obj);
  }
  handlers_[id] = std::move(h);
  return id;
}

void Informer::RemoveEventHandler(uint64_t id) {
  std::lock_guard<std::mutex> d(dispatch_mu_);
  handlers_.erase(id);
}

Status Informer::AddIndexer(const std::string& name, IndexFunc f) {
  std::lock_guard<std::mutex> l(mu_);
  if (indexers_.count(name)) return Status::Error("indexer conflict: " + name);
  indexers_[name] = f;
  auto& index = indexes_[name];
  for (const auto& [key, obj] : items_) {
    for (const auto& v : f(*obj)) index[v].insert(key);
  }
  return Status();
}

bool Informer::HasIndexer(const std::string& name) const {
  std::lock_guard<std::mutex> l(mu_);
  return indexers_.count(name) > 0;
}

ObjectPtr Informer::GetByKey(const std::string& key) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : it->second;
}

std::vector<ObjectPtr> Informer::List() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<ObjectPtr> out;
  out.reserve(items_.size());
  for (const auto& [_, obj] : items_) out.push_back(obj);
  return out;
}

std::vector<SharedObject> Informer::ListObjects() const {
  auto all = List();
  return {all.begin(), all.end()};
}

Result<std::vector<ObjectPtr>> Informer::ByIndex(const std::string& name,
                                                 const std::string& value) const {
  std::lock_guard<std::mutex> l(mu_);
  auto idx = indexes_.find(name);
  if (idx == indexes_.end()) return Status::Error("index with name " + name + " does not exist");
  std::vector<ObjectPtr> out;
  auto keys = idx->second.find(value);
  if (keys == idx->second.end()) return out;
  for (const auto& k : keys->second) {
    auto it = items_.find(k);
    if (it != items_.end()) out.push_back(it->second);
  }
  return out;
}

void Informer::IndexLocked(const std::string& key, const kube::Unstructured& obj, bool add) {
  for (const auto& [name, f] : indexers_) {
    auto& index = indexes_[name];
    for (const auto& v : f(obj)) {
      if (add) {
        index[v].insert(key);
      } else if (auto it = index.find(v); it != index.end()) {
        it->second.erase(key);
        if (it->second.empty()) index.erase(it);
      }
    }
  }
}

void Informer::Notify(const std::function<void(const ResourceEventHandler&)>& f) {
  for (const auto& [_, h] : handlers_) f(h);
}

void Informer::Upsert(ObjectPtr obj) {
  // Held across the store change and the notification, so a handler being
  // added sees each object either in its replay or as an event, never both.
  std::lock_guard<std::mutex> d(dispatch_mu_);
  std::string key = ObjectKeyOf(*obj);
  ObjectPtr old;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = items_.find(key);
    if (it != items_.end()) {
      old = it->second;
      IndexLocked(key, *old, false);
    }
    items_[key] = obj;
    IndexLocked(key, *obj, true);
  }
  if (old) {
    Notify([&](const ResourceEventHandler& h) {
      if (h.on_update) h.on_update(old, obj);
    });
  } else {
    Notify([&](const ResourceEventHandler& h) {
      if (h.on_add) h.on_add(obj);
    });
  }
}

void Informer::Remove(const std::string& key, ObjectPtr last) {
  std::lock_guard<std::mutex> d(dispatch_mu_);
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return;
    if (!last) last = it->second;
    IndexLocked(key, *it->second, false);
    items_.erase(it);
  }
  Notify([&](const ResourceEventHandler& h) {
    if (h.on_delete) h.on_delete(last);
  });
}

Status Informer::ListAndWatch(const Context& ctx) {
  kube::ListOptions opts;
  opts.limit = 500;
  std::set<std::string> seen;
  std::vector<ObjectPtr> changed;
  auto rv = client_->ListPages(ctx, mapping_.resource, "", opts, [&](kube::UnstructuredList& page) {
    for (auto& item : page.items) {
      if (item.GetKind().empty()) item.SetGroupVersionKind(mapping_.gvk);
      auto obj = Compact(std::move(item));
      std::string key = ObjectKeyOf(*obj);
      seen.insert(key);
      auto cur = GetByKey(key);
      if (!cur || cur->GetResourceVersion() != obj->GetResourceVersion()) Upsert(obj);
    }
    return Status();
  });
  if (!rv.ok()) return Status::Wrap("listing " + mapping_.resource.String() + ": ", rv.status());
  // Objects gone while the watch was down.
  for (const auto& obj : List()) {
    auto key = ObjectKeyOf(*obj);
    if (!seen.count(key)) Remove(key, nullptr);
  }
  listed_ = true;
  {
    std::lock_guard<std::mutex> l(mu_);
    resource_version_ = *rv;
    synced_ = true;
    synced_cv_.notify_all();
  }

  while (!ctx.Done()) {
    kube::ListOptions wopts;
    {
      std::lock_guard<std::mutex> l(mu_);
      wopts.resource_version = resource_version_;
    }
    wopts.allow_watch_bookmarks = true;
    wopts.timeout_seconds = 300;
    auto stream = client_->Watch(ctx, mapping_.resource, "", wopts);
    if (!stream.ok()) return stream.status();
    auto* s = stream->get();
    auto stop = ctx.OnDone([s] { s->Stop(); });
    while (true) {
      auto ev = s->Next();
      if (!ev.ok()) return ev.status();
      if (!ev->has_value()) break;  // server time-out or stop: watch again
      auto& e = **ev;
      if (e.type == kube::kWatchError) return kube::ErrorFromStatusObject(e.object.content());
      std::string erv = e.object.GetResourceVersion();
      if (e.type == kube::kWatchBookmark) {
      } else if (e.type == kube::kWatchDeleted) {
        std::string key = ObjectKeyOf(e.object);
        Remove(key, Compact(std::move(e.object)));
      } else {
        if (e.object.GetKind().empty()) e.object.SetGroupVersionKind(mapping_.gvk);
        Upsert(Compact(std::move(e.object)));
      }
      if (!erv.empty()) {
        std::lock_guard<std::mutex> l(mu_);
        resource_version_ = erv;
      }
    }
  }
  return Status();
}

void Informer::Run(const Context& ctx) {
  auto backoff = std::chrono::milliseconds(100);
  while (!ctx.Done()) {
    auto s = ListAndWatch(ctx);
    if (ctx.Done()) return;
    if (kube::IsGone(s) || kube::IsResourceExpired(s)) {
      backoff = std::chrono::milliseconds(100);
      continue;  // relist at once
    }
    if (!s.ok()) log_.Error(s, "list and watch failed", "resource", mapping_.resource.String());
    // A watch that broke after a good listing starts the back-off afresh.
    if (listed_) backoff = std::chrono::milliseconds(100);
    listed_ = false;
    ctx.WaitFor(backoff);
    backoff = std::min(backoff * 2, std::chrono::milliseconds(30000));
  }
}

}  // namespace platform::manager
