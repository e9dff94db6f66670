// Start-up failures of the agent binary against a test cluster without the
// DetachConfig kind: each ends the process with its status, and none of them
// deletes anything.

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

class StartupFailureTest : public test::cluster::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    dir_ =
        fs::temp_directory_path() / ("agent-startup-fail-" + std::to_string(getpid()) + "-" + ns());
    fs::create_directories(dir_ / "home");
    ASSERT_TRUE(cp_.Start(dir_).ok());
    ASSERT_TRUE(CreateReplacedComponent(cluster()).ok());
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  LocalControlPlane cp_;
};

TEST_F(StartupFailureTest, EachFailureEndsStartUpWithItsStatusAndDeletesNothing) {
  // The DetachConfig kind is not installed in this binary's cluster.
  struct Case {
    std::string name;
    bool stack_config;
    bool reachable;
    int status;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"unreachable control plane", true, false, 2, {"run failed", "configuring clients: "}},
      {"missing stack-config", false, true, 1, {"failed to fetch clusterUID"}},
      {"missing DetachConfig kind",
       true,
       true,
       2,
       {"run failed", "detecting DetachConfig: failed to list DetachConfig: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ns = cluster().CreateNamespace("startup-");
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(CreateAccessSecret(cluster(), *ns).ok());
    if (c.stack_config) {
      ASSERT_TRUE(CreateStackConfig(cluster(), *ns, "uid-" + *ns).ok());
    }
    // A closed port: nothing listens there.
    std::string address = c.reachable ? cp_.address() : "127.0.0.1:" + std::to_string(FreePort());

    AgentProcess agent;
    ASSERT_TRUE(agent
                    .Start(AgentArgs(cluster(), address, cp_.ca_path(), FreePort()),
                           AgentEnv(*ns, dir_ / "home"), dir_)
                    .ok());
    auto status = agent.Wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << agent.Out();
    EXPECT_EQ(*status, c.status) << agent.Out() << agent.Err();
    for (const auto& text : c.out) EXPECT_THAT(agent.Out(), HasSubstr(text));

    auto exists = Exists(cluster(), ReplacedComponentPath());
    ASSERT_TRUE(exists.ok());
    EXPECT_TRUE(*exists) << "a failed start-up deleted a replaced component";
  }
}

}  // namespace
}  // namespace test::startup
