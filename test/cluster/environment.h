#ifndef TEST_CLUSTER_ENVIRONMENT_H_
#define TEST_CLUSTER_ENVIRONMENT_H_

// The GoogleTest environment that owns the binary's test cluster.

#include <gtest/gtest.h>

namespace test::cluster {

// Starts the cluster before the first test (failing the run with the reason
// when it cannot) and stops it after the last, keeping the logs when any
// test failed.
class ClusterEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
};

// Registers one ClusterEnvironment with GoogleTest; returns true. Called once
// from a static initializer of the harness.
bool RegisterClusterEnvironment();

}  // namespace test::cluster

#endif  // TEST_CLUSTER_ENVIRONMENT_H_
