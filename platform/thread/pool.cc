#include "platform/thread/pool.h"

#include <algorithm>

namespace platform::thread {

Pool::Pool(int threads) {
  threads = std::max(threads, 1);
  threads_.reserve(threads);
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
}

Pool::~Pool() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void Pool::Post(std::function<void()> f) {
  {
    std::lock_guard l(mu_);
    queue_.push_back(std::move(f));
  }
  cv_.notify_one();
}

void Pool::Loop() {
  for (;;) {
    std::function<void()> f;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
      // What is queued still runs: a posted step may be the one that lets
      // its task end.
      if (queue_.empty()) return;
      f = std::move(queue_.front());
      queue_.pop_front();
    }
    f();
  }
}

}  // namespace platform::thread
