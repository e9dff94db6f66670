/*
 * Ties the shared cluster to GoogleTest's global set-up and tear-down, with TestCluster::Get as
 * the only link between the two.
 */
#include "test/cluster/environment.h"

#include <memory>

#include "test/cluster/cluster.h"

namespace test::cluster {

void ClusterEnvironment::SetUp() {
  platform::Result<TestCluster*> cluster = TestCluster::Get();
  ASSERT_TRUE(cluster.ok()) << cluster.status().message();
}

void ClusterEnvironment::TearDown() {
  // After a failed start, Get returns the same error again, and there is nothing to stop.
  platform::Result<TestCluster*> cluster = TestCluster::Get();
  if (cluster.ok()) (*cluster)->Stop(/*keep_logs=*/!::testing::UnitTest::GetInstance()->Passed());
}

bool RegisterClusterEnvironment() {
  // GoogleTest takes ownership of the environment.
  ::testing::AddGlobalTestEnvironment(std::make_unique<ClusterEnvironment>().release());
  return true;
}

}  // namespace test::cluster
