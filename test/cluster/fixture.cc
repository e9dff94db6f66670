/*
 * Prepares each test's cluster pointer and namespace; a fatal failure here makes GoogleTest skip
 * the test body.
 */
#include "test/cluster/fixture.h"

namespace test::cluster {

void ClusterTest::SetUp() {
  platform::Result<TestCluster*> cluster = TestCluster::Get();
  ASSERT_TRUE(cluster.ok()) << cluster.status().message();
  cluster_ = *cluster;
  platform::Result<std::string> ns = cluster_->CreateNamespace();
  ASSERT_TRUE(ns.ok()) << ns.status().message();
  namespace_ = *ns;
}

}  // namespace test::cluster
