/*
 * Checks how the waits grow, what ends them, and how often the retry loop runs its operation. The
 * BackOff tests draw waits without sleeping; the Retry tests go through the real wait, kept short
 * by a 1 ms first interval or a context that has already ended.
 */
#include "agent/pkg/event/stream/backoff.h"

#include <gtest/gtest.h>

namespace agent::pkg::event::stream {
namespace {

using std::chrono::milliseconds;

TEST(BackOffTest, WaitsGrowWithinTheJitterUpToTheCap) {
  BackOffPolicy p;
  p.max_interval = milliseconds(1000);
  BackOff b(p);
  // 500 times 1.5 is 750; 750 times 1.5 is 1125, which the cap cuts to 1000.
  const double nominal[] = {500, 750, 1000, 1000};
  for (double n : nominal) {
    auto w = b.Next();
    ASSERT_TRUE(w.has_value());
    const double ms = std::chrono::duration<double, std::milli>(*w).count();
    // Jitter applies after the cap, so the last two waits may reach 1250 ms. The extra 1 ms leaves
    // room for rounding.
    EXPECT_GE(ms, 0.75 * n - 1);
    EXPECT_LE(ms, 1.25 * n + 1);
  }
}

TEST(BackOffTest, GivesUpAfterMaxRetriesOrElapsedTime) {
  BackOffPolicy retries;
  retries.max_retries = 5;
  BackOff b(retries);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(b.Next().has_value());
  EXPECT_FALSE(b.Next().has_value());
  b.Reset();
  EXPECT_TRUE(b.Next().has_value());

  BackOffPolicy elapsed;
  elapsed.max_elapsed = milliseconds(100);  // less than the first wait
  EXPECT_FALSE(BackOff(elapsed).Next().has_value());
}

TEST(RetryTest, ReturnsTheLastErrorAfterTheLastAttempt) {
  BackOffPolicy p;
  p.initial_interval = milliseconds(1);
  p.max_retries = 2;
  BackOff b(p);
  int calls = 0;
  platform::Status st = Retry(platform::Context::Background(), b, [&] {
    return platform::Status::Error("attempt " + std::to_string(++calls));
  });
  // The first attempt is not a retry: with max_retries at 2 the operation runs three times.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(st.message(), "attempt 3");
  calls = 0;
  EXPECT_TRUE(Retry(platform::Context::Background(), b, [&] {
                return ++calls < 2 ? platform::Status::Error("no") : platform::Status();
              }).ok());
}

TEST(RetryTest, AnEndedContextStopsTheWaits) {
  BackOffPolicy p;
  p.initial_interval = std::chrono::hours(1);
  BackOff b(p);
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  cancel();
  int calls = 0;
  Retry(ctx, b, [&] {
    ++calls;
    return platform::Status::Error("no");
  });
  // The operation runs once before the context is looked at; an hour's wait that ignored the
  // context would hang here.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace agent::pkg::event::stream
