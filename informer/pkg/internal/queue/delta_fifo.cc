/*
 * Collects changes to objects by key and hands one key's whole change list at a time to a
 * consumer. items_ holds the pending lists and queue_ the order in which their keys are taken;
 * both change together under lock_, so a key waits once however many changes it has. Add, Update,
 * Delete, Replace and Resync feed QueueActionLocked, which appends, merges paired deletions and
 * wakes waiters. Pop removes a key from both containers and runs the consumer's callback with the
 * lock still held.
 */
#include "informer/pkg/internal/queue/delta_fifo.h"

#include <iostream>
#include <set>

namespace informer::pkg::internal::queue {

using platform::Result;
using platform::Status;

namespace {

// The client library's printf-style lines on standard error.
void LogLine(char severity, const std::string& line) {
  std::cerr << severity << " " << line << "\n";
}

bool IsDeletedDelta(const Delta& d) { return d.type == kDeleted; }

// Of two deletions in a row the older survives, unless it only carries a
// tombstone: then the newer one (which knows more) survives.
std::optional<Delta> IsDeletionDup(const Delta& newer, const Delta& older) {
  if (!IsDeletedDelta(newer) || !IsDeletedDelta(older)) return std::nullopt;
  // With an older Deleted object and a newer tombstone the older one stays; with two tombstones
  // the newer one does.
  if (std::holds_alternative<DeletedFinalStateUnknown>(older.object)) return newer;
  return older;
}

// Checks just the last two entries, which is enough when it runs after every append. With [Added,
// Deleted old, Deleted new], n is 3, the last two collapse to the old deletion and [Added, Deleted
// old] is returned.
Deltas DedupDeltas(Deltas deltas) {
  size_t n = deltas.size();
  if (n < 2) return deltas;
  auto merged = IsDeletionDup(deltas[n - 1], deltas[n - 2]);
  if (!merged) return deltas;
  Deltas out(deltas.begin(), deltas.end() - 2);
  out.push_back(*merged);
  return out;
}

}  // namespace

const Status& ErrFIFOClosed() {
  static const Status kErr = Status::Error("DeltaFIFO: manipulating with closed queue");
  return kErr;
}

// Attaches the inner status as a detail, which is how Pop tells a request to requeue from an
// ordinary failure.
Status ErrRequeue(const Status& inner) {
  return Status::Error(inner.message(), std::make_shared<RequeueDetail>(inner));
}

DeltaFIFO::DeltaFIFO(DecoratedKeyFunc key_func,
                     std::shared_ptr<const KeyListerGetter> known_objects,
                     UnknownDeletions unknown_deletions)
    : key_func_(std::move(key_func)),
      known_objects_(std::move(known_objects)),
      unknown_deletions_(unknown_deletions) {}

Status DeltaFIFO::Add(const ObjectPtr& obj) {
  std::unique_lock l(lock_);
  // Set even if the key function then fails. Once the flag is set here, a later Replace leaves
  // initial_population_count_ at zero.
  populated_ = true;
  return QueueActionLocked(kAdded, obj);
}

Status DeltaFIFO::Update(const ObjectPtr& obj) {
  std::unique_lock l(lock_);
  populated_ = true;
  return QueueActionLocked(kUpdated, obj);
}

Status DeltaFIFO::Delete(const ObjectPtr& obj) {
  auto key = KeyOf(Item(obj));
  if (!key.ok()) return NewKeyError(Describe(Item(obj)), key.status());
  std::unique_lock l(lock_);
  populated_ = true;
  bool pending = items_.count(*key) > 0;
  if (unknown_deletions_ == UnknownDeletions::kKeep) {
    // Queued whatever the known objects say.
  } else if (known_objects_ == nullptr) {
    if (!pending) return Status();
  } else {
    auto found = known_objects_->GetByKey(*key);
    // A failed lookup falls through and queues the deletion, since the store could not confirm
    // that the key is absent.
    if (found.ok() && !found->exists && !pending) return Status();
  }
  return QueueActionLocked(kDeleted, obj);
}

Status DeltaFIFO::AddIfNotPresent(const Deltas& deltas) {
  if (deltas.empty()) return NewKeyError(Describe(deltas), ErrZeroLengthDeltasObject());
  auto key = KeyOf(deltas);
  if (!key.ok()) return NewKeyError(Describe(deltas), key.status());
  std::unique_lock l(lock_);
  return AddIfNotPresentLocked(*key, deltas);
}

Status DeltaFIFO::AddIfNotPresentLocked(const std::string& key, const Deltas& deltas) {
  populated_ = true;
  if (items_.count(key) > 0) return Status();
  queue_.push_back(key);
  items_[key] = deltas;
  cond_.notify_all();
  return Status();
}

Status DeltaFIFO::QueueActionLocked(const DeltaType& type, const Item& item) {
  auto key = KeyOf(item);
  if (!key.ok()) return NewKeyError(Describe(item), key.status());
  auto it = items_.find(*key);
  bool existed = it != items_.end();
  Deltas list = existed ? it->second : Deltas{};
  list.push_back(Delta{type, item});
  list = DedupDeltas(std::move(list));
  if (list.empty()) {
    items_.erase(*key);
    return Status();
  }
  // A key that already has changes keeps its place; pushing it again would leave a second entry in
  // queue_ after Pop has erased its list.
  if (!existed) queue_.push_back(*key);
  items_[*key] = std::move(list);
  cond_.notify_all();
  return Status();
}

Status DeltaFIFO::Replace(const std::vector<ObjectPtr>& list, const std::string&) {
  std::unique_lock l(lock_);
  std::set<std::string> keys;
  for (const auto& obj : list) {
    auto key = KeyOf(Item(obj));
    if (!key.ok()) return NewKeyError(Describe(Item(obj)), key.status());
    keys.insert(*key);
    // Objects queued before a failure stay queued, but the early return skips setting populated_,
    // so a failed first listing does not count as synced.
    Status s = QueueActionLocked(kSync, obj);
    if (!s.ok()) return Status::Wrap("couldn't enqueue object: ", s);
  }
  int64_t queued_deletions = 0;
  if (known_objects_ != nullptr) {
    for (const auto& k : known_objects_->ListKeys()) {
      if (keys.count(k) > 0) continue;
      ObjectPtr deleted;
      auto found = known_objects_->GetByKey(k);
      if (!found.ok()) {
        LogLine('E', "Unexpected error " + found.status().message() + " during lookup of key " + k +
                         ", placing DeleteFinalStateUnknown marker without object");
      } else if (!found->exists) {
        LogLine('I', "Key " + k +
                         " does not exist in known objects store, placing DeleteFinalStateUnknown "
                         "marker without object");
      } else {
        deleted = found->obj;
      }
      ++queued_deletions;
      Status s = QueueActionLocked(kDeleted, DeletedFinalStateUnknown{k, deleted});
      if (!s.ok()) return s;
    }
  } else {
    std::vector<std::pair<std::string, ObjectPtr>> missing;
    for (const auto& [k, deltas] : items_) {
      if (keys.count(k) > 0) continue;
      missing.emplace_back(k, ObjectOf(deltas.Newest()->object));
    }
    for (const auto& [k, obj] : missing) {
      ++queued_deletions;
      Status s = QueueActionLocked(kDeleted, DeletedFinalStateUnknown{k, obj});
      if (!s.ok()) return s;
    }
  }
  // Sizes the initial batch once. One listed object plus tombstones for two other stored keys
  // gives 3, which Pop counts down to 0.
  if (!populated_) {
    populated_ = true;
    initial_population_count_ = static_cast<int64_t>(list.size()) + queued_deletions;
  }
  return Status();
}

Status DeltaFIFO::Resync() {
  std::unique_lock l(lock_);
  if (known_objects_ == nullptr) return Status();
  for (const auto& k : known_objects_->ListKeys()) {
    // A key that cannot be read or has vanished is logged and skipped with an OK status; a key
    // function error ends the resync, with earlier keys left queued.
    Status s = SyncKeyLocked(k);
    if (!s.ok()) return s;
  }
  return Status();
}

Status DeltaFIFO::SyncKeyLocked(const std::string& key) {
  auto found = known_objects_->GetByKey(key);
  if (!found.ok()) {
    LogLine('E', "Unexpected error " + found.status().message() + " during lookup of key " + key +
                     ", unable to queue object for sync");
    return Status();
  }
  if (!found->exists) {
    LogLine('I', "Key " + key +
                     " does not exist in known objects store, unable to queue object for sync");
    return Status();
  }
  Item item(found->obj);
  auto obj_key = KeyOf(item);
  if (!obj_key.ok()) return NewKeyError(Describe(item), obj_key.status());
  // Never queue an older state behind a newer pending change.
  if (items_.count(*obj_key) > 0) return Status();
  Status s = QueueActionLocked(kSync, item);
  if (!s.ok()) return Status::Wrap("couldn't queue object: ", s);
  return Status();
}

Result<Deltas> DeltaFIFO::Pop(const ProcessFunc& process) {
  std::unique_lock l(lock_);
  for (;;) {
    // Rechecked after a wakeup, because another consumer may have taken the key first. The closed
    // flag is read when nothing is queued, so a closed queue is drained before it fails.
    while (queue_.empty()) {
      if (IsClosedLocked()) return ErrFIFOClosed();
      cond_.wait(l);
    }
    std::string key = std::move(queue_.front());
    queue_.pop_front();
    // Counted when the key is taken, before process runs; a requeue does not raise the count
    // again.
    if (initial_population_count_ > 0) --initial_population_count_;
    auto it = items_.find(key);
    if (it == items_.end()) continue;
    // Taken out of both containers before process runs, so that a requeue finds the key absent and
    // puts it at the back. After any other error the changes stay out of the queue.
    Deltas item = std::move(it->second);
    items_.erase(it);
    Status err = process ? process(item) : Status();
    if (const auto* requeue = err.Find<RequeueDetail>()) {
      // The key was computed when the item went in; this cannot fail.
      AddIfNotPresentLocked(key, item).IgnoreError();
      err = requeue->inner;
    }
    if (!err.ok()) return err;
    return item;
  }
}

// Takes lock_ first so that the flag cannot change between Pop's check and its wait, which would
// lose the wakeup. closed_lock_ nests inside lock_, here as in Pop, and lets IsClosed answer
// without waiting for a running process callback.
void DeltaFIFO::Close() {
  std::unique_lock l(lock_);
  {
    std::lock_guard c(closed_lock_);
    closed_ = true;
  }
  cond_.notify_all();
}

bool DeltaFIFO::IsClosed() const {
  std::lock_guard c(closed_lock_);
  return closed_;
}

bool DeltaFIFO::IsClosedLocked() const { return IsClosed(); }

bool DeltaFIFO::HasSynced() {
  std::unique_lock l(lock_);
  // Pop holds lock_ during process, so by the time the count is seen at 0 the callback for the
  // last item of the initial batch has returned.
  return populated_ && initial_population_count_ == 0;
}

size_t DeltaFIFO::Len() const {
  std::shared_lock l(lock_);
  size_t n = 0;
  for (const auto& [k, d] : items_) n += d.size();
  return n;
}

std::vector<Item> DeltaFIFO::List() const {
  std::shared_lock l(lock_);
  std::vector<Item> out;
  out.reserve(items_.size());
  // Follows the key order of the map, not the order Pop would use. Newest has an entry to read
  // because no path into items_ stores an empty list.
  for (const auto& [k, d] : items_) out.push_back(d.Newest()->object);
  return out;
}

std::vector<std::string> DeltaFIFO::ListKeys() const {
  std::shared_lock l(lock_);
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& [k, d] : items_) out.push_back(k);
  return out;
}

Result<std::optional<Deltas>> DeltaFIFO::Get(const Item& item) const {
  auto key = KeyOf(item);
  if (!key.ok()) return NewKeyError(Describe(item), key.status());
  return GetByKey(*key);
}

std::optional<Deltas> DeltaFIFO::GetByKey(const std::string& key) const {
  std::shared_lock l(lock_);
  auto it = items_.find(key);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

}  // namespace informer::pkg::internal::queue
