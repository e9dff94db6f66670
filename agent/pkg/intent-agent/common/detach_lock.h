#ifndef AGENT_PKG_INTENT_AGENT_COMMON_DETACH_LOCK_H_
#define AGENT_PKG_INTENT_AGENT_COMMON_DETACH_LOCK_H_

// The detach lock: one flag that says the cluster is being detached, and the
// controllers that have a reconcile in flight. Gated reconcilers enter it for
// the length of a reconcile; the detach reconciler proceeds only once the
// flag is set and nobody is inside.

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/log/kv.h"

namespace agent::pkg::intent_agent::common {

class DetachLock {
 public:
  // Unlocked, nobody inside.
  DetachLock() = default;
  DetachLock(const DetachLock&) = delete;
  DetachLock& operator=(const DetachLock&) = delete;

  // Enters `name` once more. Entries are counted: a controller with several
  // workers is inside until its last reconcile has left.
  void AddToLock(const std::string& name);
  // Leaves `name` once; no change when it is not inside.
  void ReleaseLock(const std::string& name);
  // Marks the cluster as being detached; final for the life of the process
  // except for Reset.
  void Set();
  bool IsLocked() const;
  // True when the lock is set and no reconcile is inside.
  bool HasSynced() const;
  // Unlocked with nobody inside; no component calls it.
  void Reset();
  // The names inside, sorted, each once.
  std::vector<std::string> Entries() const;

  // Enters `name` in one step with the check of the flag: false (and no
  // entry) while the lock is set. A Set that comes after a successful enter
  // leaves HasSynced false until the matching ReleaseLock.
  bool TryAddToLock(const std::string& name);

 private:
  mutable std::shared_mutex mu_;
  bool is_locked_ = false;
  std::map<std::string, int> lock_entries_;
};

// "[a b]": the names inside, for the "locks" log field.
std::string FormatEntries(const std::vector<std::string>& names);

// A reconcile's pass through the lock: Enter either enters (and the entry is
// released, with "release lock", when the gate is destroyed, on every way
// out including exceptions) or reports the cluster as being detached.
class DetachGate {
 public:
  // With `lock` null the gate is open and records nothing.
  static DetachGate Enter(DetachLock* lock, std::string name, platform::log_::KVLogger log);
  DetachGate(DetachGate&& other) noexcept;
  DetachGate& operator=(DetachGate&&) = delete;
  DetachGate(const DetachGate&) = delete;
  DetachGate& operator=(const DetachGate&) = delete;
  ~DetachGate();

  // True when the lock was set: the reconcile must do none of its own work.
  // The blocked reconcile holds no entry, so it releases none.
  bool blocked() const { return blocked_; }

 private:
  DetachGate(DetachLock* lock, std::string name, platform::log_::KVLogger log, bool blocked)
      : lock_(lock), name_(std::move(name)), log_(std::move(log)), blocked_(blocked) {}
  DetachLock* lock_;
  std::string name_;
  platform::log_::KVLogger log_;
  bool blocked_;
};

}  // namespace agent::pkg::intent_agent::common

#endif  // AGENT_PKG_INTENT_AGENT_COMMON_DETACH_LOCK_H_
