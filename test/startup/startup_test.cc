// The agent binary starts against a test cluster with the kinds it needs and
// a local control plane: it runs its manager, cleans up replaced components
// and takes the detach lock when a DetachConfig names its cluster.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "test/cluster/fixture.h"
#include "test/startup/harness.h"

namespace test::startup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kDetachLockSet[] = "Set DetachLock for a valid DetachConfig";

class StartupTest : public test::cluster::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    ASSERT_TRUE(
        cluster().InstallCRDs({AGENT_SOURCE_DIR "/test/manifests/detachconfigs.yaml"}).ok());
    dir_ = fs::temp_directory_path() / ("agent-startup-" + std::to_string(getpid()) + "-" + ns());
    fs::create_directories(dir_ / "home");
    ASSERT_TRUE(cp_.Start(dir_).ok());
    ASSERT_TRUE(CreateStackConfig(cluster(), ns(), uid()).ok());
    ASSERT_TRUE(CreateAccessSecret(cluster(), ns()).ok());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string uid() const { return "uid-" + ns(); }

  // Starts the agent and waits until its metrics endpoint answers.
  void StartAgent(AgentProcess& agent) {
    int port = FreePort();
    ASSERT_TRUE(agent
                    .Start(AgentArgs(cluster(), cp_.address(), cp_.ca_path(), port),
                           AgentEnv(ns(), dir_ / "home"), dir_)
                    .ok());
    ASSERT_TRUE(WaitForMetrics(port, std::chrono::seconds(60))) << agent.Out() << agent.Err();
    EXPECT_FALSE(agent.Wait(std::chrono::milliseconds(0)).has_value()) << "the agent ended";
  }

  void CreateDetachConfig(const std::string& name, const std::string& cluster_uid) {
    ASSERT_TRUE(
        CreateObject(cluster(),
                     "/apis/intents.qalm.example/v1alpha1/namespaces/" + ns() + "/detachconfigs",
                     R"({"apiVersion":"intents.qalm.example/v1alpha1","kind":"DetachConfig",)"
                     R"("metadata":{"name":")" +
                         name + R"("},"spec":{"clusterUID":")" + cluster_uid + R"("}})")
            .ok());
  }

  fs::path dir_;
  LocalControlPlane cp_;
};

TEST_F(StartupTest, ReachesARunningManagerAfterCleaningUpReplacedComponents) {
  ASSERT_TRUE(CreateReplacedComponent(cluster()).ok());
  AgentProcess agent;
  StartAgent(agent);
  auto exists = Exists(cluster(), ReplacedComponentPath());
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(*exists) << agent.Out();
  EXPECT_THAT(agent.Out(), HasSubstr("Completed cleanup of deprecated resources"));
  EXPECT_THAT(agent.Out(), Not(HasSubstr(kDetachLockSet)));
}

TEST_F(StartupTest, DetachConfigOfAnotherClusterLeavesTheLockAlone) {
  CreateDetachConfig("other", "uid-of-another-cluster");
  AgentProcess agent;
  StartAgent(agent);
  EXPECT_THAT(agent.Out(), Not(HasSubstr(kDetachLockSet)));
}

TEST_F(StartupTest, DetachConfigOfThisClusterSetsTheLockOnce) {
  CreateDetachConfig("first", uid());
  CreateDetachConfig("second", uid());
  AgentProcess agent;
  StartAgent(agent);
  std::string out = agent.Out();
  size_t first = out.find(kDetachLockSet);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(kDetachLockSet, first + 1), std::string::npos) << out;
}

}  // namespace
}  // namespace test::startup
