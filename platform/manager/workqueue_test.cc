#include "platform/manager/workqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/context/testing/eventually.h"
#include "platform/context/testing/fake_clock.h"
#include "platform/manager/testing/metrics.h"
#include "platform/thread/testing/threads.h"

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
  EXPECT_TRUE(platform::testing::Consistently([&] { return q.Len() == 0; }, milliseconds(20)));
  EXPECT_EQ(q.Len(), 0u);
  clock->Advance(seconds(31));
  EXPECT_EQ(*q.Get(), "later");
}

using platform::thread::testing::ThreadsOfThisProcess;

// A queue holds no thread, delaying or not: a delayed item waits on a
// timer of the queue's clock.
TEST(WorkQueueTest, NoQueueHoldsAThreadEvenWhileDelaying) {
  auto clock = std::make_shared<platform::testing::FakeClock>();
  const int before = ThreadsOfThisProcess();
  std::vector<std::unique_ptr<RateLimitingQueue>> queues;
  for (int i = 0; i < 10; ++i) {
    queues.push_back(std::make_unique<RateLimitingQueue>(DefaultControllerRateLimiter(), clock));
    queues.back()->Add("a");
    queues.back()->AddAfter("b", std::chrono::seconds(0));
    queues.back()->AddAfter("c", std::chrono::seconds(1));
  }
  EXPECT_EQ(ThreadsOfThisProcess(), before);
  EXPECT_EQ(queues[0]->Len(), 2u);
  clock->Advance(std::chrono::seconds(1));
  for (auto& q : queues) EXPECT_EQ(q->Len(), 3u);
  EXPECT_EQ(ThreadsOfThisProcess(), before);
}

// On the process's clock: items delayed by different times in many queues
// each come out once their time has passed, a repeat while delayed is
// queued once, and items still delayed when a queue shuts down or goes
// never come (the sanitizers see a call into a queue that went).
TEST(WorkQueueTest, RealClockDelaysComeOutAndShutDownDropsThem) {
  std::vector<std::unique_ptr<RateLimitingQueue>> queues;
  for (int i = 0; i < 20; ++i) {
    queues.push_back(std::make_unique<RateLimitingQueue>());
    queues.back()->AddAfter("soon", milliseconds(1 + i % 5));
    queues.back()->AddAfter("soon", milliseconds(2));
    queues.back()->AddAfter("never", std::chrono::hours(1));
  }
  for (auto& q : queues) {
    EXPECT_EQ(*q->Get(), "soon");
    EXPECT_EQ(q->Len(), 0u);
  }
  queues[0]->ShutDown();
  queues[0]->AddAfter("late", milliseconds(1));
  EXPECT_TRUE(
      platform::testing::Consistently([&] { return queues[0]->Len() == 0; }, milliseconds(20)));
  queues.clear();
  // A queue that goes while its timers fire.
  for (int i = 0; i < 50; ++i) {
    auto q = std::make_unique<RateLimitingQueue>();
    for (int j = 0; j < 10; ++j) q->AddAfter(std::to_string(j), std::chrono::microseconds(j * 50));
  }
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

// Each series of a queue moves with what the queue does: adds and depth
// as items come (a repeat while queued is no add), the time in queue at
// Get, the work's time at Done, retries with the rate-limited adds, and the
// work in progress when asked.
TEST(WorkQueueTest, MetricsFollowAddsGetsDonesAndRetries) {
  auto clock = std::make_shared<platform::testing::FakeClock>();
  prometheus::Registry registry;
  RateLimitingQueue q(DefaultControllerRateLimiter(clock), clock,
                      WorkQueueMetrics::For(registry, "q"));
  auto sample = [&](const std::string& family) {
    return testing::Sample(registry.Collect(), family, {{"name", "q"}, {"controller", "q"}});
  };
  for (const char* family :
       {"workqueue_depth", "workqueue_adds_total", "workqueue_retries_total",
        "workqueue_queue_duration_seconds", "workqueue_work_duration_seconds",
        "workqueue_unfinished_work_seconds", "workqueue_longest_running_processor_seconds"}) {
    EXPECT_EQ(sample(family), 0) << family << " is present at 0 before any work";
  }
  q.Add("a");
  q.Add("b");
  q.Add("a");
  EXPECT_EQ(sample("workqueue_depth"), 2);
  EXPECT_EQ(sample("workqueue_adds_total"), 2);

  clock->Advance(seconds(2));
  ASSERT_EQ(*q.Get(), "a");
  EXPECT_EQ(sample("workqueue_depth"), 1);
  EXPECT_EQ(sample("workqueue_queue_duration_seconds"), 1);
  clock->Advance(seconds(3));
  ASSERT_EQ(*q.Get(), "b");
  clock->Advance(seconds(1));
  q.UpdateUnfinishedWork();
  EXPECT_EQ(sample("workqueue_unfinished_work_seconds"), 4 + 1);
  EXPECT_EQ(sample("workqueue_longest_running_processor_seconds"), 4);

  q.AddRateLimited("a");
  EXPECT_EQ(sample("workqueue_retries_total"), 1);
  q.Done("a");
  q.Done("b");
  EXPECT_EQ(sample("workqueue_work_duration_seconds"), 2);
  q.UpdateUnfinishedWork();
  EXPECT_EQ(sample("workqueue_unfinished_work_seconds"), 0);
  EXPECT_EQ(sample("workqueue_longest_running_processor_seconds"), 0);
  clock->Advance(milliseconds(10));
  ASSERT_EQ(*q.Get(), "a");
  EXPECT_EQ(sample("workqueue_adds_total"), 3);
  EXPECT_EQ(sample("workqueue_depth"), 0);
}

// The duration histograms reach 1000 s, past the agent's own back-offs and
// waits of half a minute and more: a wait of 100 s falls in a bucket below
// +Inf, the buckets go up by decades from 10 ns.
TEST(WorkQueueTest, DurationBucketsReachAThousandSeconds) {
  auto clock = std::make_shared<platform::testing::FakeClock>();
  prometheus::Registry registry;
  RateLimitingQueue q(DefaultControllerRateLimiter(clock), clock,
                      WorkQueueMetrics::For(registry, "q"));
  q.Add("a");
  clock->Advance(seconds(100));
  ASSERT_EQ(*q.Get(), "a");
  q.Done("a");
  for (const auto& f : registry.Collect()) {
    if (f.name != "workqueue_queue_duration_seconds") continue;
    ASSERT_EQ(f.metric.size(), 1u);
    const auto& buckets = f.metric[0].histogram.bucket;
    ASSERT_EQ(buckets.size(), 13u);  // twelve bounds and +Inf
    EXPECT_DOUBLE_EQ(buckets.front().upper_bound, 1e-8);
    EXPECT_DOUBLE_EQ(buckets[11].upper_bound, 1000);
    EXPECT_EQ(buckets[9].cumulative_count, 0u) << "not within 10 s";
    EXPECT_EQ(buckets[10].cumulative_count, 1u) << "within 100 s";
    return;
  }
  FAIL() << "no workqueue_queue_duration_seconds";
}

}  // namespace
}  // namespace platform::manager
