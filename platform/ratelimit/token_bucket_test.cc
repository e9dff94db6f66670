#include "platform/ratelimit/token_bucket.h"

#include <gtest/gtest.h>

#include <chrono>

namespace platform::ratelimit {
namespace {

using std::chrono::milliseconds;

TEST(TokenBucket, SpendsTheBurstThenGoesIntoDebt) {
  const Clock::time_point t0{};
  TokenBucket bucket(10, 2, t0);
  EXPECT_EQ(bucket.Take(t0), Clock::duration::zero());
  EXPECT_EQ(bucket.Take(t0), Clock::duration::zero());
  EXPECT_EQ(bucket.Take(t0), milliseconds(100));
  EXPECT_EQ(bucket.Take(t0), milliseconds(200));
  // A second pays back ten tokens but saves up no more than the burst.
  EXPECT_EQ(bucket.Take(t0 + std::chrono::seconds(10)), Clock::duration::zero());
  EXPECT_EQ(bucket.Take(t0 + std::chrono::seconds(10)), Clock::duration::zero());
  EXPECT_EQ(bucket.Take(t0 + std::chrono::seconds(10)), milliseconds(100));
}

TEST(TokenBucket, AGivenBackTokenShortensTheNextWait) {
  const Clock::time_point t0{};
  TokenBucket bucket(10, 1, t0);
  EXPECT_EQ(bucket.Take(t0), Clock::duration::zero());
  EXPECT_EQ(bucket.Take(t0), milliseconds(100));
  bucket.Give();
  EXPECT_EQ(bucket.Take(t0), milliseconds(100));
}

}  // namespace
}  // namespace platform::ratelimit
