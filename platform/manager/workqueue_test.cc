#include "platform/manager/workqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/context/testing/fake_clock.h"

namespace platform::manager {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RateLimiterTest, ExponentialBackoffIsCappedAndForgotten) {
  ItemExponentialFailureRateLimiter l(milliseconds(5), seconds(1000));
  EXPECT_EQ(l.When("a"), milliseconds(5));
  EXPECT_EQ(l.When("a"), milliseconds(10));
  EXPECT_EQ(l.When("a"), milliseconds(20));
  EXPECT_EQ(l.When("b"), milliseconds(5));
  EXPECT_EQ(l.NumRequeues("a"), 3);
  for (int i = 0; i < 100; ++i) l.When("a");
  EXPECT_EQ(l.When("a"), seconds(1000));
  l.Forget("a");
  EXPECT_EQ(l.NumRequeues("a"), 0);
  EXPECT_EQ(l.When("a"), milliseconds(5));
}

TEST(RateLimiterTest, BucketAllowsBurstThenSpacesByQps) {
  auto clock = std::make_shared<platform::testing::FakeClock>();
  BucketRateLimiter l(10, 100, clock);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(l.When("x"), Clock::duration::zero()) << i;
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(l.When("x")), milliseconds(100));
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(l.When("x")), milliseconds(200));
  clock->Advance(seconds(1));
  // Ten tokens came back; two were owed.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(l.When("x"), Clock::duration::zero()) << i;
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(l.When("x")), milliseconds(100));
}

TEST(RateLimiterTest, DefaultTakesTheLongerDelay) {
  auto clock = std::make_shared<platform::testing::FakeClock>();
  auto l = DefaultControllerRateLimiter(clock);
  EXPECT_EQ(l->When("a"), milliseconds(5));
  EXPECT_EQ(l->When("a"), milliseconds(10));
  for (int i = 0; i < 98; ++i) l->When("b" + std::to_string(i));
  // The bucket is empty now: its 100 ms beat the item's 20 ms.
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(l->When("a")), milliseconds(100));
}

TEST(WorkQueueTest, DeduplicatesWhileQueued) {
  RateLimitingQueue q;
  q.Add("a");
  q.Add("b");
  q.Add("a");
  EXPECT_EQ(q.Len(), 2u);
  EXPECT_EQ(*q.Get(), "a");
  EXPECT_EQ(*q.Get(), "b");
}

TEST(WorkQueueTest, ItemInProcessingIsRequeuedOnlyAtDone) {
  RateLimitingQueue q;
  q.Add("a");
  auto item = q.Get();
  q.Add("a");
  q.Add("a");
  EXPECT_EQ(q.Len(), 0u) << "a key being processed must not be handed out twice";
  q.Done(*item);
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(*q.Get(), "a");
  q.Done("a");
  EXPECT_EQ(q.Len(), 0u);
}

TEST(WorkQueueTest, DelayedAddWaitsForTheClock) {
  auto clock = std::make_shared<platform::testing::FakeClock>();
  RateLimitingQueue q(DefaultControllerRateLimiter(clock), clock);
  q.AddAfter("later", seconds(30));
  q.AddAfter("now", Clock::duration::zero());
  EXPECT_EQ(*q.Get(), "now");
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(q.Len(), 0u);
  clock->Advance(seconds(31));
  EXPECT_EQ(*q.Get(), "later");
}

TEST(WorkQueueTest, RateLimitedAddBacksOff) {
  auto clock = std::make_shared<platform::testing::FakeClock>();
  RateLimitingQueue q(DefaultControllerRateLimiter(clock), clock);
  q.AddRateLimited("a");  // 5 ms
  q.AddRateLimited("b");  // 5 ms
  q.AddRateLimited("a");  // 10 ms
  EXPECT_EQ(q.NumRequeues("a"), 2);
  clock->Advance(milliseconds(6));
  auto first = q.Get();
  auto second = q.Get();
  std::set<std::string> got{*first, *second};
  EXPECT_EQ(got, (std::set<std::string>{"a", "b"}));
  q.Forget("a");
  EXPECT_EQ(q.NumRequeues("a"), 0);
}

TEST(WorkQueueTest, ShutDownWakesWaiters) {
  RateLimitingQueue q;
  std::atomic<bool> ended{false};
  std::thread t([&] {
    EXPECT_FALSE(q.Get().has_value());
    ended = true;
  });
  std::this_thread::sleep_for(milliseconds(10));
  q.ShutDown();
  t.join();
  EXPECT_TRUE(ended);
  q.Add("x");
  EXPECT_EQ(q.Len(), 0u);
  EXPECT_TRUE(q.ShuttingDown());
}

}  // namespace
}  // namespace platform::manager
