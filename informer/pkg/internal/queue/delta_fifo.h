#ifndef INFORMER_PKG_INTERNAL_QUEUE_DELTA_FIFO_H_
#define INFORMER_PKG_INTERNAL_QUEUE_DELTA_FIFO_H_

// The queue between a control-plane stream and an informer's store. Changes
// are filed by key; each waiting key keeps its place in first-in, first-out
// order while further changes for it pile up behind it, and a consumer takes
// one key's whole change list at a time.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "informer/pkg/internal/queue/delta.h"
#include "platform/status/status.h"

namespace informer::pkg::internal::queue {

// The consumer's store as the queue sees it.
class KeyListerGetter {
 public:
  virtual ~KeyListerGetter() = default;
  struct Lookup {
    ObjectPtr obj;
    bool exists = false;
  };
  // The object stored under `key`, if any.
  virtual platform::Result<Lookup> GetByKey(const std::string& key) const = 0;
  // Every stored key.
  virtual std::vector<std::string> ListKeys() const = 0;
};

// "DeltaFIFO: manipulating with closed queue".
const platform::Status& ErrFIFOClosed();

// Returned by a Pop process function to put the popped item back; the result
// of Pop is then `inner`.
class RequeueDetail : public platform::ErrorDetail {
 public:
  explicit RequeueDetail(platform::Status inner_error) : inner(std::move(inner_error)) {}
  platform::Status inner;
};
platform::Status ErrRequeue(const platform::Status& inner);

// How a queue treats the deletion of a key it does not know.
enum class UnknownDeletions {
  // Dropped: there is nothing to delete.
  kDrop,
  // Queued like any other change. A queue whose consumer is still being
  // filled by an earlier listing keeps them, so that a deletion seen while
  // the listing is applied wins over the older listed state.
  kKeep,
};

class DeltaFIFO {
 public:
  // `known_objects` may be null.
  DeltaFIFO(DecoratedKeyFunc key_func, std::shared_ptr<const KeyListerGetter> known_objects,
            UnknownDeletions unknown_deletions = UnknownDeletions::kDrop);
  DeltaFIFO(const DeltaFIFO&) = delete;
  DeltaFIFO& operator=(const DeltaFIFO&) = delete;

  // The key of an item, or of a change list's newest item.
  platform::Result<std::string> KeyOf(const Item& item) const { return key_func_(item); }
  platform::Result<std::string> KeyOf(const Deltas& deltas) const { return key_func_(deltas); }

  platform::Status Add(const ObjectPtr& obj);
  platform::Status Update(const ObjectPtr& obj);
  // Drops the deletion of a key that is neither pending nor known, unless
  // the queue keeps unknown deletions.
  platform::Status Delete(const ObjectPtr& obj);
  // Queues `deltas` whole unless its key is already pending.
  platform::Status AddIfNotPresent(const Deltas& deltas);
  // Queues a complete listing as "Sync" changes, and tombstones for every
  // known or pending key that the listing lacks. `resource_version` is unused.
  platform::Status Replace(const std::vector<ObjectPtr>& list, const std::string& resource_version);
  // Queues "Sync" for every known object without a pending change.
  platform::Status Resync();

  using ProcessFunc = std::function<platform::Status(const Deltas&)>;
  // Waits for a pending key, takes it and calls `process` with its changes
  // under the queue lock (so `process` must not call back into the queue).
  // Fails with ErrFIFOClosed once the queue is closed and empty.
  platform::Result<Deltas> Pop(const ProcessFunc& process);

  void Close();
  bool IsClosed() const;
  // True once populated and every key of the first Replace has been popped.
  bool HasSynced();
  // The number of pending changes (not keys).
  size_t Len() const;
  // The newest pending object of every key.
  std::vector<Item> List() const;
  std::vector<std::string> ListKeys() const;
  // A copy of the pending changes of the item's key.
  platform::Result<std::optional<Deltas>> Get(const Item& item) const;
  std::optional<Deltas> GetByKey(const std::string& key) const;

 private:
  platform::Status QueueActionLocked(const DeltaType& type, const Item& item);
  platform::Status AddIfNotPresentLocked(const std::string& key, const Deltas& deltas);
  platform::Status SyncKeyLocked(const std::string& key);
  bool IsClosedLocked() const;

  mutable std::shared_mutex lock_;
  std::condition_variable_any cond_;
  std::map<std::string, Deltas> items_;
  std::deque<std::string> queue_;
  bool populated_ = false;
  int64_t initial_population_count_ = 0;
  DecoratedKeyFunc key_func_;
  std::shared_ptr<const KeyListerGetter> known_objects_;
  UnknownDeletions unknown_deletions_;
  bool closed_ = false;
  mutable std::mutex closed_lock_;
};

}  // namespace informer::pkg::internal::queue

#endif  // INFORMER_PKG_INTERNAL_QUEUE_DELTA_FIFO_H_
