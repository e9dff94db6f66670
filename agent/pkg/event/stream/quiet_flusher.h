#ifndef AGENT_PKG_EVENT_STREAM_QUIET_FLUSHER_H_
#define AGENT_PKG_EVENT_STREAM_QUIET_FLUSHER_H_

// The quiet flusher of an event stream: a blocking writer learns that its
// stream ended only from a write or from the answer, so a stream that
// carries writes is flushed (half-closed, its answer awaited) once nothing
// was written on it for a while, and an end is seen while no more writes
// come.

#include <chrono>
#include <functional>
#include <mutex>

#include "platform/backoff/backoff.h"
#include "platform/thread/alarm.h"

namespace agent::pkg::event::stream {

// Times the flushes of one stream with an alarm (platform/thread/alarm.h):
// no thread of its own; the flush itself is the stream's. Thread-safe.
class QuietFlusher {
 public:
  // What a flush did.
  enum class Outcome {
    // Not tried: the stream is busy (a send is writing) or closing.
    kBusy,
    // Done, nothing left to write.
    kSettled,
    // Left the replay unwritten: tried again after a longer pause.
    kUnsettled,
  };
  using Duration = platform::backoff::Duration;

  // Calls `flush` (from a thread of the alarms, with no lock of its own
  // held; never two at once) once
  // a stream that carries writes has had none for `quiet`; after a flush
  // that leaves the replay unwritten, again at pauses doubling up to
  // `max_pause`. `flush` may call the other methods.
  QuietFlusher(Duration quiet, Duration max_pause, std::function<Outcome()> flush);
  QuietFlusher(const QuietFlusher&) = delete;
  QuietFlusher& operator=(const QuietFlusher&) = delete;

  // A write went out on the current stream: flushed `quiet` after the last
  // one. Once the alarm is set for the stream's writes, a clock read and
  // the time stored: the alarm, when it comes, finds the latest write's.
  void Written();
  // A send gave up with its request kept: unless another write comes
  // first, flushed after the current pause, so the replay goes out once
  // the service may take it again.
  void Unsent();
  // The current stream carries no write (it is new, or being flushed).
  void Clear();

 private:
  // The alarm came: flushes once the stream has been quiet long enough.
  void Due();

  using Clock = std::chrono::steady_clock;

  const Duration quiet_;
  const Duration max_pause_;
  const std::function<Outcome()> flush_;
  std::mutex mu_;
  // The current stream carries writes not yet flushed.
  bool carrying_ = false;
  // When the current stream is next looked at, and the pause after a
  // flush that left the replay unwritten.
  std::chrono::steady_clock::time_point due_;
  Duration pause_;
  // When the latest write went out, and whether the alarm is set for the
  // writes (carrying, at the quiet pause, to look at that time): while it
  // is, Written only stores the time.
  std::chrono::steady_clock::time_point last_written_;
  bool watching_ = false;
  // Declared last: its destructor, first to run, waits for a flush in
  // progress, which uses the rest.
  platform::thread::Alarm alarm_;
};

}  // namespace agent::pkg::event::stream

#endif  // AGENT_PKG_EVENT_STREAM_QUIET_FLUSHER_H_
