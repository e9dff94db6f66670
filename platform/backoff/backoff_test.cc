/*
 * Checks the waits that exponential and step-series runs hand out, the retry loop that spends
 * them, and the jitter arithmetic underneath. Tests of a series call Next directly, so no time
 * passes; tests of the loop go through Retry, which sleeps between calls of the operation. Where
 * exact waits matter the randomness is removed, by a zero randomization or jitter or by a fixed
 * draw, and a fake clock records the sleeps instead of spending them. Tests left on random draws
 * assert ranges and distinctness only.
 */
#include "platform/backoff/backoff.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/backoff/jitter.h"
#include "platform/context/testing/fake_clock.h"

namespace platform::backoff {
namespace {

using std::chrono::milliseconds;

// The nominal series is 500, 750, then 1125 cut to 1000 ms, and stays there. The cap applies
// before the default randomization of 0.25, so a capped wait may still reach 1250 ms. The 1 ms of
// slack absorbs rounding.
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
  // Each pass builds a new run and takes only its first wait, so the nominal value is the same 500
  // ms and just the draw can tell them apart.
  for (int i = 0; i < 20; ++i) firsts.insert(BackOff(p).Next()->count());
  // The set has no lock: the loop is over before this thread starts, and the join comes before the
  // size is read.
  std::thread other([&] { firsts.insert(BackOff(p).Next()->count()); });
  other.join();
  EXPECT_EQ(firsts.size(), 21u);
}

TEST(BackOffTest, GivesUpAfterMaxRetriesOrElapsedTime) {
  Policy retries;
  retries.max_retries = 5;
  BackOff b(retries);
  // Five retries mean five waits; the sixth call gives up. Reset clears that count, so the same
  // object hands out waits again.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(b.Next().has_value());
  EXPECT_FALSE(b.Next().has_value());
  b.Reset();
  EXPECT_TRUE(b.Next().has_value());

  // The first wait is nominally 500 ms and at least 375 ms after randomization, so it passes the
  // 100 ms bound whatever the draw.
  Policy elapsed;
  elapsed.max_elapsed = milliseconds(100);  // less than the first wait
  EXPECT_FALSE(BackOff(elapsed).Next().has_value());
}

TEST(BackOffTest, ElapsedTimeIsReadFromTheInjectedClock) {
  Policy p;
  p.initial_interval = milliseconds(100);
  p.multiplier = 2;
  // Exact waits, so that the recorded sleeps can be compared for equality.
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
  // One attempt comes before the first wait and one after each of the three waits.
  EXPECT_EQ(calls, 4);
}

TEST(PolicyTest, IntervalGrowsToItsCapWithoutOverflow) {
  Policy p{.initial_interval = milliseconds(5),
           .multiplier = 2.0,
           .max_interval = std::chrono::seconds(1000),
           .randomization = 0};
  EXPECT_EQ(p.Interval(0), milliseconds(5));
  // 5 ms times 2^3.
  EXPECT_EQ(p.Interval(3), milliseconds(40));
  // 5 ms times 2^200 is far beyond what a Duration holds, and 2^100000 is beyond even a double;
  // both must come out as the cap.
  EXPECT_EQ(p.Interval(200), std::chrono::seconds(1000));
  EXPECT_EQ(p.Interval(100000), std::chrono::seconds(1000));
  Policy uncapped{.initial_interval = milliseconds(100),
                  .multiplier = 2.0,
                  .max_interval = Duration::max(),
                  .randomization = 0};
  EXPECT_EQ(uncapped.Interval(10), milliseconds(102400));
  // With no cap to stop at, the result saturates at the largest Duration instead of wrapping.
  EXPECT_EQ(uncapped.Interval(10000), Duration::max());
}

// Two retries allow three calls, and the message proves that the error returned is the third one,
// not the first.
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
  // The run was used up by the loop above; this second loop gets its one wait only because Retry
  // resets the run first.
  calls = 0;
  EXPECT_TRUE(Retry(Context::Background(), b, [&] {
                return ++calls < 2 ? Status::Error("no") : Status();
              }).ok());
}

TEST(RetryTest, AnEndedContextStopsTheWaits) {
  Policy p;
  // On the real clock, a wait that ignored the ended context would hold the test for about an
  // hour.
  p.initial_interval = std::chrono::hours(1);
  BackOff b(p);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  int calls = 0;
  Status last = Retry(ctx, b, [&] {
    ++calls;
    return Status::Error("no");
  });
  // The operation runs once even though the context ended beforehand, and its own error is
  // returned rather than the context's.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(last.message(), "no");
}

// Draws stay in their ranges and do vary.
// The series of the updater's handlers, as their former loop of their own
// gave it (to the microsecond): attempts, then every wait in order, for a
// fixed draw of the jitter.
TEST(StepPolicyTest, SeriesOfTheUpdatersHandlers) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    StepPolicy policy;
    // Returned for every jitter draw of the run.
    double draw;
    // One more than the waits when the steps run out, equal to them when the cap ends the series.
    int attempts;
    // Whole microseconds; the remaining nanoseconds are cut off by the cast.
    std::vector<int64_t> waits_us;
  };
  // No cap, so the steps end it: five attempts, four waits. With a draw of 0.5 the first wait is
  // 10 s * (1 + 0.1 * 0.5) = 10.5 s.
  const StepPolicy agent{
      .initial = seconds(10), .factor = 1.25, .jitter = 0.1, .steps = 5, .cap = nanoseconds(0)};
  // The cap ends it before the 50 steps do: the 44th delay is about 29387 s, and the next, about
  // 36734 s, would exceed 36000 s.
  const StepPolicy handler{
      .initial = seconds(2), .factor = 1.25, .jitter = 0.1, .steps = 50, .cap = hours(10)};
  // Doubling from 5 s reaches 320 s at the seventh wait; 640 s would exceed the cap of 480 s.
  const StepPolicy featureflag{
      .initial = seconds(5), .factor = 2.0, .jitter = 0.5, .steps = 50, .cap = minutes(8)};
  // Jitter extends a wait but not the delay that grows, which is why "no factor" repeats 1575 ms:
  // 1500 * (1 + 0.2 * 0.25) each time. In "truncated steps" the eighth delay is about 41 ms and
  // the next about 70 ms, above 60 ms, so the cap wins over the ninth step.
  const Case cases[] = {
      {"agent", agent, 0, 5, {10000000, 12500000, 15625000, 19531250}},
      {"agent drawn", agent, 0.5, 5, {10500000, 13125000, 16406250, 20507812}},
      // The cap ends the series after the wait whose next would pass 10 h.
      {"handler", handler, 0, 44, {2000000,     2500000,     3125000,     3906250,    4882812,
                                   6103515,     7629394,     9536743,     11920928,   14901161,
                                   18626451,    23283064,    29103830,    36379788,   45474735,
                                   56843418,    71054273,    88817841,    111022302,  138777878,
                                   173472347,   216840434,   271050543,   338813178,  423516473,
                                   529395591,   661744489,   827180612,   1033975765, 1292469706,
                                   1615587133,  2019483916,  2524354895,  3155443619, 3944304524,
                                   4930380656,  6162975820,  7703719775,  9629649719, 12037062149,
                                   15046327686, 18807909607, 23509887009, 29387358762}},
      {"handler drawn",
       handler,
       0.999,
       44,
       {2199800,     2749750,    3437187,    4296484,     5370605,     6713256,     8391571,
        10489463,    13111829,   16389787,   20487233,    25609042,    32011303,    40014128,
        50017661,    62522076,   78152595,   97690744,    122113430,   152641788,   190802235,
        238502793,   298128492,  372660615,  465825769,   582282211,   727852764,   909815955,
        1137269944,  1421587430, 1776984288, 2221230360,  2776537950,  3470672437,  4338340547,
        5422925683,  6778657104, 8473321380, 10591651726, 13239564657, 16549455822, 20686819777,
        25858524722, 32323155902}},
      {"featureflag",
       featureflag,
       0,
       7,
       {5000000, 10000000, 20000000, 40000000, 80000000, 160000000, 320000000}},
      {"featureflag drawn",
       featureflag,
       0.3,
       7,
       {5750000, 11500000, 23000000, 46000000, 92000000, 184000000, 368000000}},
      {"constant", {seconds(1), 1, 0, 3, nanoseconds(0)}, 0, 3, {1000000, 1000000}},
      {"no factor",
       {milliseconds(1500), 0, 0.2, 4, nanoseconds(0)},
       0.25,
       4,
       {1575000, 1575000, 1575000}},
      {"truncated steps",
       {nanoseconds(1000003), 1.7, 0.33, 9, milliseconds(60)},
       0.77,
       8,
       {1254, 2131, 3624, 6161, 10474, 17806, 30271, 51460}},
      {"one attempt", {}, 0, 1, {}},
      {"no attempt", {seconds(1), 2, 0, 0, nanoseconds(0)}, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<platform::testing::FakeClock>();
    BackOff b(c.policy, clock, [d = c.draw] { return d; });
    // The updater's loop: an attempt, then the next wait, while any is left.
    int attempts = 0;
    std::vector<int64_t> waits;
    // Asking before the attempt matters twice: a series without steps makes none, and a capped one
    // makes none after its last wait. A series ended by its steps leaves through the empty wait
    // below, with its last attempt already counted.
    while (!b.Exhausted()) {
      ++attempts;
      std::optional<Duration> wait = b.Next();
      if (!wait) break;
      waits.push_back(std::chrono::duration_cast<std::chrono::microseconds>(*wait).count());
    }
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(waits, c.waits_us);
    // Asking again after the end keeps giving nothing.
    EXPECT_FALSE(b.Next().has_value());
    // A reset run gives the series again.
    b.Reset();
    // With one attempt or none there is no first wait, and both the dereference and front() would
    // be undefined.
    if (c.attempts > 1) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(*b.Next()).count(),
                c.waits_us.front());
    }
  }
}

// A capped series' last wait is its last: Retry makes no attempt after it.
TEST(StepPolicyTest, RetryStopsAfterTheCappedSeriesLastWait) {
  // The delays go 100, 200, then 400 ms, which is above 300, so the 200 ms wait is the last. It is
  // still slept, and the operation runs twice although ten steps are allowed.
  auto clock = std::make_shared<platform::testing::FakeClock>();
  BackOff b(StepPolicy{.initial = milliseconds(100),
                       .factor = 2,
                       .jitter = 0,
                       .steps = 10,
                       .cap = milliseconds(300)},
            clock);
  int calls = 0;
  Status st =
      Retry(Context::Background(), b, [&] { return Status::Error(std::to_string(++calls)); });
  EXPECT_EQ(st.message(), "2");
  EXPECT_EQ(clock->sleeps(), (std::vector<Duration>{milliseconds(100), milliseconds(200)}));
}

TEST(Jitter, StaysInRange) {
  const Duration d = std::chrono::seconds(10);
  std::set<Duration::rep> jittered, spread;
  // Each pass makes three separate draws: the one checked here and one inside each of the two
  // calls below.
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
  // A zero share must give the duration back exactly, whatever was drawn.
  EXPECT_EQ(Jitter(d, 0), d);
  EXPECT_EQ(Spread(d, 0), d);
}

// A given draw extends the wait by exactly its share, truncated to whole
// nanoseconds.
TEST(Jitter, GivenDrawExtendsByItsShare) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // The extension is d * factor * draw: 5 s * 0.3 * 0.5 adds 750 ms, and 15625 ns * 0.1 * 0.5 =
  // 781.25 adds 781 ns.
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
