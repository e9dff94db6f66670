#ifndef AGENT_PKG_EVENT_STREAM_WRITE_WATCHDOG_H_
#define AGENT_PKG_EVENT_STREAM_WRITE_WATCHDOG_H_

// The write watchdog of an event stream: a blocking write to a peer that
// keeps the connection alive but grants no flow-control window would never
// return, so a write that outlives its time-out has its call cut.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/backoff/backoff.h"

namespace agent::pkg::event::stream {

// Watches one write at a time (the stream's writes are serial) on a thread
// of its own, started by the constructor and joined by the destructor.
// Thread-safe.
class WriteWatchdog {
 public:
  // Calls `cut` (from its own thread, with no lock of its own held) when a
  // write has not ended within `timeout`; `cut` makes the blocked write
  // return.
  WriteWatchdog(platform::backoff::Duration timeout, std::function<void()> cut);
  ~WriteWatchdog();
  WriteWatchdog(const WriteWatchdog&) = delete;
  WriteWatchdog& operator=(const WriteWatchdog&) = delete;

  // Marks the start of a write; returns its number for End.
  uint64_t Begin();
  // Marks the end of write `n`; true when its call was cut for outliving
  // the time-out.
  bool End(uint64_t n);

 private:
  void Run();

  const platform::backoff::Duration timeout_;
  const std::function<void()> cut_;
  std::mutex mu_;
  std::condition_variable wake_;
  // The deadline of the write in progress, if any.
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  uint64_t seq_ = 0;
  bool cut_write_ = false;
  bool stopping_ = false;
  // Waiting for a write to begin (not for a deadline): only then does a
  // new write wake the thread, so quick writes cost no wake-up each.
  bool idle_ = false;
  // Declared last: started once the rest is set.
  std::thread thread_;
};

}  // namespace agent::pkg::event::stream

#endif  // AGENT_PKG_EVENT_STREAM_WRITE_WATCHDOG_H_
