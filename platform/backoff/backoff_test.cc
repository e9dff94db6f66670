#include "platform/backoff/backoff.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/backoff/jitter.h"
#include "platform/context/testing/fake_clock.h"

namespace platform::backoff {
namespace {

using std::chrono::milliseconds;

TEST(BackOffTest, WaitsGrowWithinTheJitterUpToTheCap) {
  Policy p;
  p.max_interval = milliseconds(1000);
  BackOff b(p);
  const double nominal[] = {500, 750, 1000, 1000};
  for (double n : nominal) {
    auto w = b.Next();
    ASSERT_TRUE(w.has_value());
    const double ms = std::chrono::duration<double, std::milli>(*w).count();
    EXPECT_GE(ms, 0.75 * n - 1);
    EXPECT_LE(ms, 1.25 * n + 1);
  }
}

// Back-offs made one after another, on one thread or on several, must not
// share their jitter: clients that fail together would retry together.
TEST(BackOffTest, BackOffsMadeTogetherDrawDifferentWaits) {
  Policy p;
  std::set<Duration::rep> firsts;
  for (int i = 0; i < 20; ++i) firsts.insert(BackOff(p).Next()->count());
  std::thread other([&] { firsts.insert(BackOff(p).Next()->count()); });
  other.join();
  EXPECT_EQ(firsts.size(), 21u);
}

TEST(BackOffTest, GivesUpAfterMaxRetriesOrElapsedTime) {
  Policy retries;
  retries.max_retries = 5;
  BackOff b(retries);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(b.Next().has_value());
  EXPECT_FALSE(b.Next().has_value());
  b.Reset();
  EXPECT_TRUE(b.Next().has_value());

  Policy elapsed;
  elapsed.max_elapsed = milliseconds(100);  // less than the first wait
  EXPECT_FALSE(BackOff(elapsed).Next().has_value());
}

TEST(BackOffTest, ElapsedTimeIsReadFromTheInjectedClock) {
  Policy p;
  p.initial_interval = milliseconds(100);
  p.multiplier = 2;
  p.randomization = 0;
  p.max_elapsed = milliseconds(1000);
  auto clock = std::make_shared<platform::testing::FakeClock>();
  BackOff b(p, clock);
  int calls = 0;
  Status st = Retry(Context::Background(), b, [&] {
    ++calls;
    return Status::Error("no");
  });
  EXPECT_EQ(st.message(), "no");
  // 100 + 200 + 400 = 700; a fourth wait of 800 would pass 1000.
  EXPECT_EQ(clock->sleeps(),
            (std::vector<Duration>{milliseconds(100), milliseconds(200), milliseconds(400)}));
  EXPECT_EQ(calls, 4);
}

TEST(PolicyTest, IntervalGrowsToItsCapWithoutOverflow) {
  Policy p{milliseconds(5), 2.0, std::chrono::seconds(1000), Duration::zero(), -1, 0};
  EXPECT_EQ(p.Interval(0), milliseconds(5));
  EXPECT_EQ(p.Interval(3), milliseconds(40));
  EXPECT_EQ(p.Interval(200), std::chrono::seconds(1000));
  EXPECT_EQ(p.Interval(100000), std::chrono::seconds(1000));
  Policy uncapped{milliseconds(100), 2.0, Duration::max(), Duration::zero(), -1, 0};
  EXPECT_EQ(uncapped.Interval(10), milliseconds(102400));
  EXPECT_EQ(uncapped.Interval(10000), Duration::max());
}

TEST(RetryTest, ReturnsTheLastErrorAfterTheLastAttempt) {
  Policy p;
  p.initial_interval = milliseconds(1);
  p.max_retries = 2;
  BackOff b(p);
  int calls = 0;
  Status st = Retry(Context::Background(), b,
                    [&] { return Status::Error("attempt " + std::to_string(++calls)); });
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(st.message(), "attempt 3");
  calls = 0;
  EXPECT_TRUE(Retry(Context::Background(), b, [&] {
                return ++calls < 2 ? Status::Error("no") : Status();
              }).ok());
}

TEST(RetryTest, AnEndedContextStopsTheWaits) {
  Policy p;
  p.initial_interval = std::chrono::hours(1);
  BackOff b(p);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  int calls = 0;
  Status last = Retry(ctx, b, [&] {
    ++calls;
    return Status::Error("no");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(last.message(), "no");
}

// Draws stay in their ranges and do vary.
TEST(Jitter, StaysInRange) {
  const Duration d = std::chrono::seconds(10);
  std::set<Duration::rep> jittered, spread;
  for (int i = 0; i < 200; ++i) {
    const double u = Uniform();
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
    const Duration j = Jitter(d, 0.3);
    EXPECT_GE(j, d);
    EXPECT_LE(j, std::chrono::seconds(13));
    jittered.insert(j.count());
    const Duration s = Spread(d, 0.1);
    EXPECT_GE(s, std::chrono::seconds(9));
    EXPECT_LE(s, std::chrono::seconds(11));
    spread.insert(s.count());
  }
  EXPECT_GT(jittered.size(), 1u);
  EXPECT_GT(spread.size(), 1u);
  EXPECT_EQ(Jitter(d, 0), d);
  EXPECT_EQ(Spread(d, 0), d);
}

// A given draw extends the wait by exactly its share, truncated to whole
// nanoseconds.
TEST(Jitter, GivenDrawExtendsByItsShare) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const struct {
    Duration d;
    double factor;
    double draw;
    Duration want;
  } cases[] = {
      {seconds(5), 0.3, 0.5, milliseconds(5750)},
      {seconds(10), 0.1, 0.5, milliseconds(10500)},
      {seconds(10), 0.1, 0, seconds(10)},
      {seconds(10), 0, 0.9, seconds(10)},
      {nanoseconds(3), 0.5, 0.5, nanoseconds(3)},  // 0.75 ns is truncated
      {nanoseconds(15625), 0.1, 0.5, nanoseconds(16406)},
      {Duration::zero(), 0.3, 0.99, Duration::zero()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Jitter(c.d, c.factor, c.draw), c.want)
        << c.d.count() << " " << c.factor << " " << c.draw;
  }
}

}  // namespace
}  // namespace platform::backoff
