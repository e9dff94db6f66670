/*
 * Counts the reconciles in flight per controller name and stops new ones once the detach flag is
 * set. DetachGate wraps one pass: Enter tries to add an entry, and the destructor gives it back.
 * The flag and the counts share one mutex, so checking the flag and adding an entry cannot be
 * split by a Set.
 */
#include "agent/pkg/intent-agent/common/detach_lock.h"

#include <mutex>
#include <utility>

namespace agent::pkg::intent_agent::common {

void DetachLock::AddToLock(const std::string& name) {
  std::unique_lock l(mu_);
  ++lock_entries_[name];
}

void DetachLock::ReleaseLock(const std::string& name) {
  std::unique_lock l(mu_);
  auto it = lock_entries_.find(name);
  if (it == lock_entries_.end()) return;
  // Two entries of one name count 2, then 1, and the second release erases the name. It must go at
  // zero, because HasSynced tests whether the map is empty.
  if (--it->second <= 0) lock_entries_.erase(it);
}

void DetachLock::Set() {
  std::unique_lock l(mu_);
  is_locked_ = true;
}

bool DetachLock::IsLocked() const {
  std::shared_lock l(mu_);
  return is_locked_;
}

bool DetachLock::HasSynced() const {
  std::shared_lock l(mu_);
  return is_locked_ && lock_entries_.empty();
}

void DetachLock::Reset() {
  std::unique_lock l(mu_);
  is_locked_ = false;
  lock_entries_.clear();
}

std::vector<std::string> DetachLock::Entries() const {
  std::shared_lock l(mu_);
  std::vector<std::string> names;
  names.reserve(lock_entries_.size());
  for (const auto& [name, count] : lock_entries_) names.push_back(name);
  return names;
}

bool DetachLock::TryAddToLock(const std::string& name) {
  std::unique_lock l(mu_);
  if (is_locked_) return false;
  ++lock_entries_[name];
  return true;
}

std::string FormatEntries(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += " ";
    out += names[i];
  }
  return out + "]";
}

DetachGate DetachGate::Enter(DetachLock* lock, std::string name, platform::log_::KVLogger log) {
  if (lock == nullptr) return DetachGate(nullptr, std::move(name), std::move(log), false);
  // The names are read before the attempt and under a separate lock, so they may be out of date by
  // the time the message is logged.
  platform::log_::KVLogger l =
      log.WithValues("controller", name, "locks", FormatEntries(lock->Entries()));
  if (!lock->TryAddToLock(name)) {
    l.Info("cluster is being detached, blocking the controller");
    // Nothing was entered, so nothing is released: another reconcile of
    // this controller may still be inside.
    l.V(1).Info("reset lock");
    return DetachGate(nullptr, std::move(name), std::move(log), true);
  }
  // Reads the entries again, so the list now includes this controller.
  log.V(1).Info("add to lock", "controller", name, "locks", FormatEntries(lock->Entries()));
  return DetachGate(lock, std::move(name), std::move(log), false);
}

// Clearing the source's pointer makes its destructor do nothing, so the entry is released once, by
// the new gate.
DetachGate::DetachGate(DetachGate&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)),
      name_(std::move(other.name_)),
      log_(std::move(other.log_)),
      blocked_(other.blocked_) {}

DetachGate::~DetachGate() {
  // Null for an open, blocked or moved-from gate, none of which holds an entry.
  if (lock_ == nullptr) return;
  lock_->ReleaseLock(name_);
  log_.V(1).Info("release lock", "controller", name_, "locks", FormatEntries(lock_->Entries()));
}

}  // namespace agent::pkg::intent_agent::common
