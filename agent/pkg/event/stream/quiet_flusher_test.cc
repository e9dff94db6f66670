#include "agent/pkg/event/stream/quiet_flusher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "platform/context/testing/eventually.h"

namespace agent::pkg::event::stream {
namespace {

using platform::testing::Consistently;
using platform::testing::Eventually;
using std::chrono::milliseconds;
using Outcome = QuietFlusher::Outcome;
using Clock = std::chrono::steady_clock;

// Answers the flushes from a script (then kSettled) and notes when each
// came. Clears the stream as the event stream's flush does when it
// flushes.
class ScriptedFlush {
 public:
  explicit ScriptedFlush(std::vector<Outcome> script = {}) : script_(std::move(script)) {}

  Outcome operator()(QuietFlusher& flusher) {
    std::lock_guard<std::mutex> l(mu_);
    times_.push_back(Clock::now());
    const size_t i = times_.size() - 1;
    const Outcome o = i < script_.size() ? script_[i] : Outcome::kSettled;
    // A busy stream is not looked at.
    if (o != Outcome::kBusy) flusher.Clear();
    return o;
  }
  size_t count() {
    std::lock_guard<std::mutex> l(mu_);
    return times_.size();
  }
  std::vector<Clock::time_point> times() {
    std::lock_guard<std::mutex> l(mu_);
    return times_;
  }

 private:
  std::mutex mu_;
  std::vector<Outcome> script_;
  std::vector<Clock::time_point> times_;
};

// A flusher whose flush is `flush`.
struct Fixture {
  Fixture(milliseconds quiet, milliseconds max_pause, std::vector<Outcome> script = {})
      : flush(std::move(script)), flusher(quiet, max_pause, [this] { return flush(flusher); }) {}
  ScriptedFlush flush;
  QuietFlusher flusher;
};

TEST(QuietFlusherTest, AStreamWithoutWritesIsNeverFlushed) {
  Fixture f(milliseconds(10), milliseconds(40));
  EXPECT_TRUE(Consistently([&] { return f.flush.count() == 0; }, milliseconds(100)));
  // Nor one whose writes a new stream cleared.
  f.flusher.Written();
  f.flusher.Clear();
  EXPECT_TRUE(Consistently([&] { return f.flush.count() == 0; }, milliseconds(100)));
}

TEST(QuietFlusherTest, FlushesOnceTheWritesStop) {
  const milliseconds quiet(40);
  Fixture f(quiet, milliseconds(200));
  // Writes back to back for several quiet times keep the stream from
  // being flushed.
  const auto end = Clock::now() + 4 * quiet;
  Clock::time_point last;
  do {
    last = Clock::now();
    f.flusher.Written();
    ASSERT_EQ(f.flush.count(), 0u);
  } while (last < end);
  ASSERT_TRUE(Eventually([&] { return f.flush.count() == 1; }));
  EXPECT_GE(f.flush.times()[0] - last, quiet);
  // Settled and cleared: no flush until the next write.
  EXPECT_TRUE(Consistently([&] { return f.flush.count() == 1; }, milliseconds(200)));
  f.flusher.Written();
  EXPECT_TRUE(Eventually([&] { return f.flush.count() == 2; }));
}

TEST(QuietFlusherTest, RetriesAtPausesThatGrowToTheBound) {
  struct Case {
    const char* name;
    std::vector<Outcome> script;
    // The least gap before each retry.
    std::vector<milliseconds> gaps;
  } cases[] = {
      {"a flush that leaves the replay unwritten waits twice as long each time, up to the bound",
       {Outcome::kUnsettled, Outcome::kUnsettled, Outcome::kUnsettled},
       {milliseconds(40), milliseconds(80), milliseconds(100)}},
      {"a busy stream is looked at again after the same pause",
       {Outcome::kBusy, Outcome::kBusy},
       {milliseconds(20), milliseconds(20)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(milliseconds(20), milliseconds(100), c.script);
    // Unsent as well as written: a send that gave up also counts.
    f.flusher.Unsent();
    const size_t flushes = c.script.size() + 1;
    ASSERT_TRUE(Eventually([&] { return f.flush.count() == flushes; }));
    EXPECT_TRUE(Consistently([&] { return f.flush.count() == flushes; }, milliseconds(250)));
    const auto times = f.flush.times();
    for (size_t i = 0; i < c.gaps.size(); ++i) {
      EXPECT_GE(times[i + 1] - times[i], c.gaps[i]) << "retry " << i;
    }
  }
}

}  // namespace
}  // namespace agent::pkg::event::stream
