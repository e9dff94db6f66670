#include "agent/pkg/event/stream/write_watchdog.h"

#include <utility>

namespace agent::pkg::event::stream {

WriteWatchdog::WriteWatchdog(platform::backoff::Duration timeout, std::function<void()> cut)
    : timeout_(timeout), cut_(std::move(cut)), thread_([this] { Run(); }) {}

WriteWatchdog::~WriteWatchdog() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

uint64_t WriteWatchdog::Begin() {
  std::lock_guard<std::mutex> l(mu_);
  deadline_ = std::chrono::steady_clock::now() + timeout_;
  cut_write_ = false;
  // One that waits for a deadline finds this write's later one when it
  // wakes.
  if (idle_) wake_.notify_all();
  return ++seq_;
}

bool WriteWatchdog::End(uint64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  deadline_.reset();
  return cut_write_ && seq_ == n;
}

void WriteWatchdog::Run() {
  std::unique_lock<std::mutex> l(mu_);
  while (!stopping_) {
    if (!deadline_) {
      idle_ = true;
      wake_.wait(l);
      idle_ = false;
      continue;
    }
    // Always the deadline of the write in progress.
    const auto deadline = *deadline_;
    if (std::chrono::steady_clock::now() < deadline) {
      wake_.wait_until(l, deadline);
      continue;
    }
    cut_write_ = true;
    deadline_.reset();
    l.unlock();
    cut_();
    l.lock();
  }
}

}  // namespace agent::pkg::event::stream
