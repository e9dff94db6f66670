#include "agent/pkg/event/stream/write_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/context/testing/eventually.h"

namespace agent::pkg::event::stream {
namespace {

using platform::testing::Consistently;
using platform::testing::Eventually;
using std::chrono::milliseconds;

TEST(WriteWatchdogTest, WritesThatEndInTimeAreNeverCut) {
  std::atomic<int> cuts{0};
  WriteWatchdog dog(milliseconds(50), [&] { ++cuts; });
  // Quick writes back to back for three time-outs, and then none: the
  // watchdog waits on a deadline that keeps moving, then on nothing.
  const auto end = std::chrono::steady_clock::now() + milliseconds(150);
  int writes = 0;
  while (std::chrono::steady_clock::now() < end) {
    const uint64_t n = dog.Begin();
    ASSERT_FALSE(dog.End(n)) << "write " << writes;
    ++writes;
  }
  EXPECT_TRUE(Consistently([&] { return cuts.load() == 0; }, milliseconds(150)));
}

TEST(WriteWatchdogTest, AWriteThatOutlivesTheTimeOutIsCutOnce) {
  std::atomic<int> cuts{0};
  WriteWatchdog dog(milliseconds(20), [&] { ++cuts; });
  // A quick write first: its deadline must not be the one that counts.
  EXPECT_FALSE(dog.End(dog.Begin()));
  const uint64_t stalled = dog.Begin();
  ASSERT_TRUE(Eventually([&] { return cuts.load() == 1; }));
  // Once cut, the same write is not cut again while it unwinds.
  EXPECT_TRUE(Consistently([&] { return cuts.load() == 1; }, milliseconds(100)));
  EXPECT_TRUE(dog.End(stalled));
  // The next write starts clean.
  EXPECT_FALSE(dog.End(dog.Begin()));
  EXPECT_EQ(cuts.load(), 1);
}

TEST(WriteWatchdogTest, AWriteAfterAQuietSpellIsWatchedAgain) {
  std::atomic<int> cuts{0};
  WriteWatchdog dog(milliseconds(20), [&] { ++cuts; });
  // The alarm of a quick write comes after it ended, finds no write and is
  // not set again: the next write must set it.
  EXPECT_FALSE(dog.End(dog.Begin()));
  EXPECT_TRUE(Consistently([&] { return cuts.load() == 0; }, milliseconds(100)));
  const uint64_t stalled = dog.Begin();
  ASSERT_TRUE(Eventually([&] { return cuts.load() == 1; }));
  EXPECT_TRUE(dog.End(stalled));
}

TEST(WriteWatchdogTest, StopsWithAWriteInProgress) {
  std::atomic<int> cuts{0};
  {
    WriteWatchdog dog(std::chrono::minutes(10), [&] { ++cuts; });
    (void)dog.Begin();
  }
  EXPECT_EQ(cuts.load(), 0);
}

}  // namespace
}  // namespace agent::pkg::event::stream
