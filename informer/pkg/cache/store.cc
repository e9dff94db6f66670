#include "informer/pkg/cache/store.h"

namespace informer::pkg::cache {

using platform::Result;
using platform::Status;

ThreadSafeStore::ThreadSafeStore(ObjectKeyFunc key_func, Indexers indexers)
    : key_func_(internal::queue::DecorateKeyFunc(std::move(key_func))),
      indexers_(std::move(indexers)) {}

Status ThreadSafeStore::Add(const ObjectPtr& obj) { return Put(obj); }
Status ThreadSafeStore::Update(const ObjectPtr& obj) { return Put(obj); }

Status ThreadSafeStore::Put(const ObjectPtr& obj) {
  auto key = key_func_(obj.get());
  if (!key.ok()) return internal::queue::NewKeyError(internal::queue::Describe(obj), key.status());
  std::unique_lock l(mu_);
  auto it = items_.find(*key);
  ObjectPtr old_obj = it == items_.end() ? nullptr : it->second;
  Status s = IndexLocked(*key, old_obj, obj);
  if (!s.ok()) return s;
  items_[*key] = obj;
  return Status();
}

Status ThreadSafeStore::Delete(const ObjectPtr& obj) {
  auto key = key_func_(obj.get());
  if (!key.ok()) return internal::queue::NewKeyError(internal::queue::Describe(obj), key.status());
  std::unique_lock l(mu_);
  auto it = items_.find(*key);
  if (it == items_.end()) return Status();
  Status s = IndexLocked(*key, it->second, nullptr);
  items_.erase(it);
  return s;
}

Status ThreadSafeStore::IndexLocked(const std::string& key, const ObjectPtr& old_obj,
                                    const ObjectPtr& new_obj) {
  // Compute every new value first so that a failing index function leaves
  // the indexes as they were.
  std::map<std::string, std::vector<std::string>> new_values;
  if (new_obj) {
    for (const auto& [name, fn] : indexers_) {
      auto values = fn(new_obj);
      if (!values.ok()) return values.status();
      new_values[name] = std::move(*values);
    }
  }
  for (const auto& [name, fn] : indexers_) {
    auto& index = indices_[name];
    if (old_obj) {
      auto old_values = fn(old_obj);
      if (old_values.ok()) {
        for (const auto& v : *old_values) {
          auto it = index.find(v);
          if (it == index.end()) continue;
          it->second.erase(key);
          if (it->second.empty()) index.erase(it);
        }
      }
    }
    for (const auto& v : new_values[name]) index[v].insert(key);
  }
  return Status();
}

Result<ThreadSafeStore::Lookup> ThreadSafeStore::Get(const ObjectPtr& obj) const {
  auto key = key_func_(obj.get());
  if (!key.ok()) return internal::queue::NewKeyError(internal::queue::Describe(obj), key.status());
  return GetByKey(*key);
}

Result<ThreadSafeStore::Lookup> ThreadSafeStore::GetByKey(const std::string& key) const {
  std::shared_lock l(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return Lookup{};
  return Lookup{it->second, true};
}

std::vector<std::string> ThreadSafeStore::ListKeys() const {
  std::shared_lock l(mu_);
  std::vector<std::string> keys;
  keys.reserve(items_.size());
  for (const auto& [k, v] : items_) keys.push_back(k);
  return keys;
}

std::vector<ObjectPtr> ThreadSafeStore::List() const {
  std::shared_lock l(mu_);
  std::vector<ObjectPtr> out;
  out.reserve(items_.size());
  for (const auto& [k, v] : items_) out.push_back(v);
  return out;
}

Result<std::vector<ObjectPtr>> ThreadSafeStore::ByIndex(const std::string& name,
                                                        const std::string& value) const {
  std::shared_lock l(mu_);
  if (indexers_.count(name) == 0) {
    return Status::Error("Index with name " + name + " does not exist");
  }
  std::vector<ObjectPtr> out;
  auto index = indices_.find(name);
  if (index == indices_.end()) return out;
  auto keys = index->second.find(value);
  if (keys == index->second.end()) return out;
  for (const auto& k : keys->second) {
    auto it = items_.find(k);
    if (it != items_.end()) out.push_back(it->second);
  }
  return out;
}

Status ThreadSafeStore::AddIndexers(const Indexers& indexers) {
  std::unique_lock l(mu_);
  std::string conflicts;
  for (const auto& [name, fn] : indexers) {
    if (indexers_.count(name) > 0) conflicts += (conflicts.empty() ? "" : ", ") + name;
  }
  if (!conflicts.empty()) return Status::Error("indexer conflict: " + conflicts);
  for (const auto& [name, fn] : indexers) {
    auto& index = indices_[name];
    for (const auto& [key, obj] : items_) {
      auto values = fn(obj);
      if (!values.ok()) return values.status();
      for (const auto& v : *values) index[v].insert(key);
    }
    indexers_[name] = fn;
  }
  return Status();
}

}  // namespace informer::pkg::cache
