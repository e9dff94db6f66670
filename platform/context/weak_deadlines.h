#ifndef PLATFORM_CONTEXT_WEAK_DEADLINES_H_
#define PLATFORM_CONTEXT_WEAK_DEADLINES_H_

// Times at which targets held weakly come due, earliest first, for a timer
// whose targets may go long before their time.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace platform {

// A min-heap of (time, weak target). A target that goes before its time
// leaves its entry until the time comes, and the weak reference keeps the
// target's memory (one block with its count): an owner that starts and
// stops many (watches, contexts with deadlines) would hold every one of
// them. So the entries of targets gone are swept once the entries have
// doubled since the last sweep: each entry pays a constant share, and at
// most twice the live ones (or the minimum given) are held. Not
// synchronised: its owner locks.
template <typename T>
class WeakDeadlines {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Entry {
    TimePoint at;
    std::weak_ptr<T> target;
  };

  // `min_sweep`: the fewest entries at which a sweep is worth its pass.
  explicit WeakDeadlines(size_t min_sweep) : min_sweep_(min_sweep), sweep_at_(min_sweep) {}

  // Queues `target` at `at`.
  void Push(TimePoint at, std::weak_ptr<T> target) {
    if (heap_.size() >= sweep_at_) Sweep();
    heap_.push_back(Entry{at, std::move(target)});
    std::push_heap(heap_.begin(), heap_.end(), Later());
  }
  bool empty() const { return heap_.empty(); }
  size_t size() const { return heap_.size(); }
  // The earliest entry; not empty().
  const Entry& Top() const { return heap_.front(); }
  // Takes the earliest entry; not empty().
  Entry Pop() {
    std::pop_heap(heap_.begin(), heap_.end(), Later());
    Entry e = std::move(heap_.back());
    heap_.pop_back();
    return e;
  }

 private:
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const { return a.at > b.at; }
  };

  void Sweep() {
    std::erase_if(heap_, [](const Entry& e) { return e.target.expired(); });
    std::make_heap(heap_.begin(), heap_.end(), Later());
    if (heap_.capacity() > 4 * heap_.size() + min_sweep_) heap_.shrink_to_fit();
    sweep_at_ = std::max(min_sweep_, 2 * heap_.size());
  }

  const size_t min_sweep_;
  std::vector<Entry> heap_;
  // The size at which the next Push sweeps.
  size_t sweep_at_;
};

}  // namespace platform

#endif  // PLATFORM_CONTEXT_WEAK_DEADLINES_H_
