#ifndef AGENT_PKG_EVENT_STREAM_WRITE_WATCHDOG_H_
#define AGENT_PKG_EVENT_STREAM_WRITE_WATCHDOG_H_

// The write watchdog of an event stream: a blocking write to a peer that
// keeps the connection alive but grants no flow-control window would never
// return, so a write that outlives its time-out has its call cut.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/backoff/backoff.h"
#include "platform/thread/alarm.h"

namespace agent::pkg::event::stream {

// Watches one write at a time (the stream's writes are serial) with an
// alarm (platform/thread/alarm.h): no thread of its own. A write costs two
// atomic stores and a clock read: the alarm is set only when none is set,
// and when it comes it looks at the write in progress then, setting itself
// again for that write's time-out. Thread-safe; Begin and End are called by
// one writer at a time.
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
  using Clock = std::chrono::steady_clock;

  // The alarm came: cuts the write in progress if it outlived its time-out.
  void Due();

  const platform::backoff::Duration timeout_;
  const std::function<void()> cut_;
  // The number of the latest write begun.
  std::atomic<uint64_t> seq_{0};
  // When the write in progress began (Clock's ticks); 0 while none is.
  std::atomic<Clock::rep> started_{0};
  // The number of the write last cut; 0 for none.
  std::atomic<uint64_t> cut_seq_{0};
  // The alarm is set. Begin reads it after its own start is stored, and
  // Due clears it before it reads the start: one of the two always sees
  // the other, so a write is never left unwatched.
  std::atomic<bool> armed_{false};
  // Orders the setting of the alarm between Begin and Due.
  std::mutex mu_;
  // Declared last: its destructor, first to run, waits for a call in
  // progress, which uses the rest.
  platform::thread::Alarm alarm_;
};

}  // namespace agent::pkg::event::stream

#endif  // AGENT_PKG_EVENT_STREAM_WRITE_WATCHDOG_H_
