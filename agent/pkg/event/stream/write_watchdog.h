#ifndef AGENT_PKG_EVENT_STREAM_WRITE_WATCHDOG_H_
#define AGENT_PKG_EVENT_STREAM_WRITE_WATCHDOG_H_

// The write watchdog of an event stream: a blocking write to a peer that
// keeps the connection alive but grants no flow-control window would never
// return, so a write that outlives its time-out has its call cut.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/backoff/backoff.h"
#include "platform/thread/alarm.h"

namespace agent::pkg::event::stream {

// Watches one write at a time (the stream's writes are serial) with an
// alarm (platform/thread/alarm.h): no thread of its own. Thread-safe.
class WriteWatchdog {
 public:
  // Calls `cut` (from a thread of the alarms, with no lock of its own
  // held) when a write has not ended within `timeout`; `cut` makes the
  // blocked write return.
  WriteWatchdog(platform::backoff::Duration timeout, std::function<void()> cut);
  WriteWatchdog(const WriteWatchdog&) = delete;
  WriteWatchdog& operator=(const WriteWatchdog&) = delete;

  // Marks the start of a write; returns its number for End.
  uint64_t Begin();
  // Marks the end of write `n`; true when its call was cut for outliving
  // the time-out.
  bool End(uint64_t n);

 private:
  // The alarm came: cuts the write in progress if it outlived its time-out.
  void Due();

  const platform::backoff::Duration timeout_;
  const std::function<void()> cut_;
  std::mutex mu_;
  // The deadline of the write in progress, if any.
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  uint64_t seq_ = 0;
  bool cut_write_ = false;
  // Declared last: its destructor, first to run, waits for a call in
  // progress, which uses the rest.
  platform::thread::Alarm alarm_;
};

}  // namespace agent::pkg::event::stream

#endif  // AGENT_PKG_EVENT_STREAM_WRITE_WATCHDOG_H_
