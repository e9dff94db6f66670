/*
 * Checks the informer's metrics record and the registry beside it. The first test shows that
 * NoopMetrics keeps its nine vectors apart from the registry it hands out; the second takes two
 * queue-depth gauges of one name through registering, gathering and unregistering.
 */
#include "informer/pkg/metrics/metrics.h"

#include <gtest/gtest.h>

#include <set>

namespace informer::pkg::metrics {
namespace {

TEST(MetricsTest, NoopRecordHasEveryVectorAndAnEmptyPrivateRegistry) {
  auto m = NoopMetrics();
  ASSERT_NE(m->registry, nullptr);
  // Stays empty although the vectors exist, because they live in `vectors`, a separate Prometheus
  // registry that is not registered here.
  EXPECT_TRUE(m->registry->Gather().empty());
  // Families without a series are not collected: touch one of each.
  m->Requests("k").Increment(0);
  m->RequestsFailed("k").Increment(0);
  m->Enqueued("k", "Sync").Increment(0);
  m->DuplicateKeys("k", "Sync").Increment(0);
  m->StoreEvents("k", "Sync").Increment(0);
  m->StoreErrors("k", "Sync").Increment(0);
  m->Items("k").Set(0);
  m->Synced("k").Set(0);
  m->Resync("k").Set(0);
  std::set<std::string> names;
  for (const auto& f : m->vectors->Collect()) names.insert(f.name);
  EXPECT_EQ(names.size(), 9u);
  EXPECT_TRUE(names.count("informer_requests_total"));
  EXPECT_TRUE(names.count("informer_last_resync"));
}

TEST(MetricsTest, QueueDepthGaugeIsSampledAtGatherAndCanBeRegisteredInTurn) {
  Registry r;
  double depth = 3;
  auto first = NewQueueDepthGauge("k", [&] { return depth; });
  ASSERT_TRUE(r.Register(first).ok());
  // Another object with the same metric name: the refusal goes by name, not by pointer.
  auto dup = NewQueueDepthGauge("k", [] { return 0.0; });
  EXPECT_EQ(r.Register(dup).message(), "duplicate metrics collector registration attempted");
  auto families = r.Gather();
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].name, "informer_queue_depth");
  EXPECT_EQ(families[0].metric[0].gauge.value, 3);
  // The first gauge's callback holds `depth` by reference, so the next Gather samples 5 without a
  // new registration.
  depth = 5;
  EXPECT_EQ(r.Gather()[0].metric[0].gauge.value, 5);
  EXPECT_TRUE(r.Unregister(first.get()));
  EXPECT_TRUE(r.Register(dup).ok());
}

}  // namespace
}  // namespace informer::pkg::metrics
