#ifndef TEST_CLUSTER_FIXTURE_H_
#define TEST_CLUSTER_FIXTURE_H_

// A test fixture on the shared test cluster: every test gets a fresh
// namespace of its own.

#include <gtest/gtest.h>

#include <string>

#include "test/cluster/cluster.h"

namespace test::cluster {

class ClusterTest : public ::testing::Test {
 protected:
  // Fails the test when the cluster is not running; creates the namespace.
  void SetUp() override;

  TestCluster& cluster() { return *cluster_; }
  // The test's own namespace.
  const std::string& ns() const { return namespace_; }

 private:
  TestCluster* cluster_ = nullptr;
  std::string namespace_;
};

}  // namespace test::cluster

#endif  // TEST_CLUSTER_FIXTURE_H_
