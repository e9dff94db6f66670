#ifndef AGENT_PKG_EVENT_STREAM_WRITE_WATCHDOG_H_
#define AGENT_PKG_EVENT_STREAM_WRITE_WATCHDOG_H_

// The write watchdog of an event stream: a blocking write to a peer that
// keeps the connection alive but grants no flow-control window would never
// return, so a write that outlives its time-out has its call cut.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/backoff/backoff.h"
#include "platform/context/clock.h"
#include "platform/thread/alarm.h"

namespace agent::pkg::event::stream {

// Watches one write at a time (the stream's writes are serial) with an
// alarm (platform/thread/alarm.h): no thread of its own. The alarm is set
// only when none is set, and when it comes it looks at the write in
// progress then, setting itself again for that write's time-out. One mutex
// orders a write's start and end with the alarm's look and its cut, so a
// cut always falls on the write it was meant for and that write's End
// reports it. Thread-safe; Begin and End are called by one writer at a
// time.
class WriteWatchdog {
 public:
  // Calls `cut` (from a thread of the alarms) when a write has not ended
  // within `timeout` of `clock`; `cut` makes the blocked write return. It
  // runs with the watchdog's mutex held, so that no other write begins
  // before it has cut this one: it must not call the watchdog.
  WriteWatchdog(platform::backoff::Duration timeout, std::function<void()> cut,
                std::shared_ptr<platform::Clock> clock = platform::RealClock());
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
  const std::shared_ptr<platform::Clock> clock_;
  std::mutex mu_;
  // The number of the latest write begun.
  uint64_t seq_ = 0;
  // The write in progress, and when it began.
  bool writing_ = false;
  platform::Clock::time_point started_;
  // The number of the write last cut; 0 for none.
  uint64_t cut_seq_ = 0;
  // The alarm is set: a write that begins meanwhile is looked at when it
  // comes.
  bool armed_ = false;
  // Declared last: its destructor, first to run, waits for a call in
  // progress, which uses the rest.
  platform::thread::Alarm alarm_;
};

}  // namespace agent::pkg::event::stream

#endif  // AGENT_PKG_EVENT_STREAM_WRITE_WATCHDOG_H_
