#include "platform/manager/informer.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string_view>

#include "platform/kube/errors.h"
#include "platform/manager/compact.h"
#include "platform/status/catch.h"

namespace platform::manager {
namespace {

// Objects per list page: Secrets (up to 1 MiB each) and the rest.
constexpr int64_t kSecretPageSize = 50;
constexpr int64_t kPageSize = 500;

// The compact form rather than JSON text: smaller, and quicker to decode.
std::shared_ptr<const std::vector<std::uint8_t>> Encode(const kube::Unstructured& obj) {
  return std::make_shared<const std::vector<std::uint8_t>>(EncodeCompact(obj.content()));
}

kube::Unstructured Decode(const std::vector<std::uint8_t>& bytes) {
  auto j = DecodeCompact(bytes);
  // The bytes are our own encoding, so this always decodes; the JSON
  // library's reader, which takes any CBOR, stands behind it all the same.
  return kube::Unstructured(j.ok() ? std::move(*j) : kube::Json::from_cbor(bytes));
}

ObjectPtr DecodeShared(const std::vector<std::uint8_t>& bytes) {
  return std::make_shared<const kube::Unstructured>(Decode(bytes));
}

Status NoIndex(const std::string& name) {
  return Status::Error("index with name " + name + " does not exist",
                       std::make_shared<NoIndexError>());
}

}  // namespace

bool IsNoIndex(const Status& s) { return s.Find<NoIndexError>() != nullptr; }

Informer::Informer(std::shared_ptr<kube::Client> client, kube::RESTMapping mapping,
                   log_::KVLogger log, InformerScope scope, TrimFunc trim)
    : client_(std::move(client)),
      mapping_(std::move(mapping)),
      log_(std::move(log)),
      scope_(std::move(scope)),
      trim_(std::move(trim)) {
  kube::ListWatchSource source;
  source.list_items = [this](const Context& ctx, kube::ListOptions opts,
                             const kube::ItemFunc& item) {
    opts.field_selector = scope_.field_selector;
    // Item by item as the pages arrive: only one item's text is held.
    return client_->ListItems(ctx, mapping_.resource, scope_.namespace_, opts, item);
  };
  source.watch = [this](const Context& ctx, kube::ListOptions opts) {
    opts.field_selector = scope_.field_selector;
    return client_->StartWatch(ctx, mapping_.resource, scope_.namespace_, opts);
  };
  kube::ListWatchOptions o;
  o.name = mapping_.resource.String();
  // Secrets hold up to 1 MiB each: smaller pages keep what the API server
  // assembles and sends per request small too.
  o.page_size = mapping_.resource.group.empty() && mapping_.resource.resource == "secrets"
                    ? kSecretPageSize
                    : kPageSize;
  o.list_error_prefix = "listing ";
  o.watch_timeout = std::chrono::seconds(300);
  // A watch that ends within a second having delivered nothing waits the
  // back-off before the next one, which would otherwise repeat at once.
  o.short_watch = std::chrono::seconds(1);
  // A failed watch ends the cycle; an expired resource version after a
  // watch delivered relists at once.
  o.watch_failures = kube::WatchFailurePolicy::kEndCycle;
  o.relist = kube::RelistPolicy::kAtOnce;
  // Waits before a retry, ever longer until a watch delivers again: a list
  // that succeeds while its watch is refused or ends at once is no progress.
  o.backoff = {.initial_interval = std::chrono::milliseconds(100),
               .multiplier = 2.0,
               .max_interval = std::chrono::seconds(30),
               .randomization = 0};
  o.backoff_reset = kube::BackoffReset::OnEvent();
  // A throw from an index function fails the cycle, which is logged and
  // retried after the back-off, instead of ending the process (a handler's
  // is caught where it is told, see Notify).
  o.exception_prefix = "informer cycle aborted: ";
  o.on_error = [this](const Status& s) {
    log_.Error(s, "list and watch failed", "resource", mapping_.resource.String());
  };
  o.on_undecodable = [this](const Status& s) {
    log_.Error(s, "object skipped", "resource", mapping_.resource.String());
  };
  loop_ = std::make_unique<kube::ListWatch>(std::move(source),
                                            static_cast<kube::ListWatchStore*>(this), std::move(o));
}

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

uint64_t Informer::AddEventHandler(kube::ResourceEventHandlerFuncs h) {
  std::lock_guard<std::mutex> d(dispatch_mu_);
  uint64_t id = next_handler_++;
  if (h.on_add) {
    // One decoded object at a time: the replay never holds the whole store
    // decoded.
    auto all = Contents();
    for (auto& c : all) {
      h.on_add(DecodeShared(*c));
      c.reset();
    }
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
  for (const auto& [n, _] : indexers_) {
    if (n == name) return Status::Error("indexer conflict: " + name);
  }
  indexers_.emplace_back(name, f);
  indexes_[name];
  const size_t i = indexers_.size() - 1;
  for (auto& [key, item] : items_) {
    IndexValues added = IndexValuesLocked(Decode(*item.content), i);
    IndexLocked(key, added, true);
    item.index_values.insert(item.index_values.end(), std::make_move_iterator(added.begin()),
                             std::make_move_iterator(added.end()));
  }
  return Status();
}

bool Informer::HasIndexer(const std::string& name) const {
  std::lock_guard<std::mutex> l(mu_);
  return indexes_.count(name) > 0;
}

ObjectPtr Informer::GetByKey(const std::string& key) const {
  Encoded content;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return nullptr;
    content = it->second.content;
  }
  return DecodeShared(*content);
}

std::optional<kube::Unstructured> Informer::Copy(const std::string& key) const {
  Encoded content;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    content = it->second.content;
  }
  return Decode(*content);
}

std::optional<std::string> Informer::ResourceVersionOf(const std::string& key) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return std::nullopt;
  return it->second.resource_version;
}

std::vector<std::string> Informer::Keys() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& [key, _] : items_) out.push_back(key);
  return out;
}

std::vector<Informer::Encoded> Informer::Contents() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Encoded> all;
  all.reserve(items_.size());
  for (const auto& [_, item] : items_) all.push_back(item.content);
  return all;
}

std::vector<ObjectPtr> Informer::List() const {
  auto all = Contents();
  std::vector<ObjectPtr> out;
  out.reserve(all.size());
  for (const auto& c : all) out.push_back(DecodeShared(*c));
  return out;
}

std::vector<SharedObject> Informer::ListObjects() const {
  auto all = List();
  return {all.begin(), all.end()};
}

std::vector<kube::Unstructured> Informer::Copies(
    const std::function<bool(const std::string&)>& keep) const {
  std::vector<Encoded> picked;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [key, item] : items_) {
      if (keep(key)) picked.push_back(item.content);
    }
  }
  std::vector<kube::Unstructured> out;
  out.reserve(picked.size());
  for (const auto& c : picked) out.push_back(Decode(*c));
  return out;
}

Result<std::vector<kube::Unstructured>> Informer::CopiesByIndex(
    const std::string& name, const std::optional<std::string>& value) const {
  std::vector<Encoded> picked;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto idx = indexes_.find(name);
    if (idx == indexes_.end()) return NoIndex(name);
    auto pick = [&](const std::string& k) {
      if (auto it = items_.find(k); it != items_.end()) picked.push_back(it->second.content);
    };
    if (value) {
      ForEachKey(idx->second, *value, pick);
    } else {
      // In key order, and an object filed under several values once.
      std::set<std::string_view> keys;
      for (const auto& [_, k] : idx->second) keys.insert(k);
      for (std::string_view k : keys) pick(std::string(k));
    }
  }
  std::vector<kube::Unstructured> out;
  out.reserve(picked.size());
  for (const auto& c : picked) out.push_back(Decode(*c));
  return out;
}

Result<std::set<std::string>> Informer::KeysByIndex(const std::string& name,
                                                    const std::string& value) const {
  std::lock_guard<std::mutex> l(mu_);
  auto idx = indexes_.find(name);
  if (idx == indexes_.end()) return NoIndex(name);
  std::set<std::string> keys;
  ForEachKey(idx->second, value, [&](const std::string& k) { keys.insert(keys.end(), k); });
  return keys;
}

Result<std::vector<ObjectPtr>> Informer::ByIndex(const std::string& name,
                                                 const std::string& value) const {
  std::vector<Encoded> picked;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto idx = indexes_.find(name);
    if (idx == indexes_.end()) return NoIndex(name);
    ForEachKey(idx->second, value, [&](const std::string& k) {
      if (auto it = items_.find(k); it != items_.end()) picked.push_back(it->second.content);
    });
  }
  std::vector<ObjectPtr> out;
  out.reserve(picked.size());
  for (const auto& c : picked) out.push_back(DecodeShared(*c));
  return out;
}

template <typename F>
void Informer::ForEachKey(const std::set<std::pair<std::string, std::string>>& index,
                          const std::string& value, F f) {
  // No key sorts before the empty one.
  for (auto it = index.lower_bound({value, std::string()}); it != index.end() && it->first == value;
       ++it) {
    f(it->second);
  }
}

Informer::IndexValues Informer::IndexValuesLocked(const kube::Unstructured& obj,
                                                  size_t first) const {
  IndexValues out;
  for (size_t i = first; i < indexers_.size(); ++i) {
    for (auto& v : indexers_[i].second(obj)) {
      out.emplace_back(static_cast<std::uint32_t>(i), std::move(v));
    }
  }
  return out;
}

void Informer::IndexLocked(const std::string& key, const IndexValues& values, bool add) {
  for (const auto& [i, v] : values) {
    auto& index = indexes_[indexers_[i].first];
    if (add) {
      index.emplace(v, key);
    } else {
      index.erase({v, key});
    }
  }
}

void Informer::Notify(const std::string& key,
                      const std::function<void(const kube::ResourceEventHandlerFuncs&)>& f) {
  for (const auto& entry : handlers_) {
    Status failure = CatchAll("", [&] { f(entry.second); });
    if (!failure.ok()) {
      log_.Error(failure, "event handler threw", "kind", mapping_.gvk.kind, "key", key);
    }
  }
}

void Informer::Upsert(ObjectPtr obj) {
  // Held across the store change and the notification, so a handler being
  // added sees each object either in its replay or as an event, never both.
  std::lock_guard<std::mutex> d(dispatch_mu_);
  std::string key = ObjectKeyOf(*obj);
  Item item{Encode(*obj), obj->GetResourceVersion(), {}};
  Encoded old;
  {
    std::lock_guard<std::mutex> l(mu_);
    item.index_values = IndexValuesLocked(*obj);
    auto it = items_.find(key);
    if (it != items_.end()) {
      old = it->second.content;
      IndexLocked(key, it->second.index_values, false);
      it->second = std::move(item);
    } else {
      it = items_.emplace(key, std::move(item)).first;
    }
    IndexLocked(key, it->second.index_values, true);
  }
  if (old) {
    // The old object is decoded only for handlers that compare it.
    ObjectPtr old_obj;
    Notify(key, [&](const kube::ResourceEventHandlerFuncs& h) {
      if (!h.on_update) return;
      if (!old_obj) old_obj = DecodeShared(*old);
      h.on_update(old_obj, obj);
    });
  } else {
    Notify(key, [&](const kube::ResourceEventHandlerFuncs& h) {
      if (h.on_add) h.on_add(obj);
    });
  }
}

void Informer::Remove(const std::string& key, ObjectPtr last) {
  std::lock_guard<std::mutex> d(dispatch_mu_);
  Encoded stored;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return;
    stored = it->second.content;
    IndexLocked(key, it->second.index_values, false);
    items_.erase(it);
  }
  Notify(key, [&](const kube::ResourceEventHandlerFuncs& h) {
    if (!h.on_delete) return;
    if (!last) last = DecodeShared(*stored);
    h.on_delete(last);
  });
}

ObjectPtr Informer::Compact(kube::Unstructured obj) const {
  // Field ownership is bulky and nothing here reads it.
  obj.RemoveNested({"metadata", "managedFields"});
  if (trim_) trim_(obj);
  return std::make_shared<const kube::Unstructured>(std::move(obj));
}

Status Informer::ListItem(kube::Unstructured& item) {
  if (item.GetKind().empty()) item.SetGroupVersionKind(mapping_.gvk);
  auto obj = Compact(std::move(item));
  std::string key = ObjectKeyOf(*obj);
  listed_.insert(key);
  auto rv = ResourceVersionOf(key);
  if (!rv || *rv != obj->GetResourceVersion()) Upsert(obj);
  return Status();
}

void Informer::ListedUndecodable(const kube::Unstructured& identity) {
  listed_.insert(ObjectKeyOf(identity));
}

void Informer::ListCompleted() {
  // Objects gone while the watch was down.
  for (const auto& key : Keys()) {
    if (!listed_.count(key)) Remove(key, nullptr);
  }
  listed_.clear();
  std::lock_guard<std::mutex> l(mu_);
  synced_ = true;
  synced_cv_.notify_all();
}

bool Informer::Watched(kube::WatchEvent& e) {
  if (e.type == kube::kWatchBookmark) {
  } else if (e.type == kube::kWatchDeleted) {
    std::string key = ObjectKeyOf(e.object);
    // An object that could not be decoded goes as the cache last held it.
    Remove(key, e.decode_error.ok() ? Compact(std::move(e.object)) : nullptr);
  } else {
    if (e.object.GetKind().empty()) e.object.SetGroupVersionKind(mapping_.gvk);
    Upsert(Compact(std::move(e.object)));
  }
  return true;
}

}  // namespace platform::manager
