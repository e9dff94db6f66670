#include "agent/cmd/agent/client_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace agent::cmd::agent {
namespace {

namespace fs = std::filesystem;

class ClientConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("client-config-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "home/.kube");
    for (const char* name :
         {"KUBECONFIG", "HOME", "KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
    setenv("HOME", (dir_ / "home").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
    fs::remove_all(dir_);
  }
  std::string Touch(const std::string& rel) {
    std::ofstream(dir_ / rel) << "apiVersion: v1\n";
    return (dir_ / rel).string();
  }
  fs::path dir_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(ClientConfigTest, SearchOrder) {
  EXPECT_FALSE(FindClientConfig("").ok());
  std::string home = Touch("home/.kube/config");
  EXPECT_EQ(*FindClientConfig(""), home);
  std::string listed = Touch("listed");
  setenv("KUBECONFIG", (dir_ / "missing").string().append(":").append(listed).c_str(), 1);
  EXPECT_EQ(*FindClientConfig(""), listed);
  std::string explicit_path = Touch("explicit");
  EXPECT_EQ(*FindClientConfig(explicit_path), explicit_path);
}

TEST_F(ClientConfigTest, NamedFilesMustExist) {
  Touch("home/.kube/config");
  EXPECT_FALSE(FindClientConfig((dir_ / "missing").string()).ok());
  setenv("KUBECONFIG", (dir_ / "missing").c_str(), 1);
  EXPECT_FALSE(FindClientConfig("").ok());
}

TEST_F(ClientConfigTest, ServiceVariablesAloneAreNotAnInClusterConfig) {
  // A test host has no service-account token.
  setenv("KUBERNETES_SERVICE_HOST", "127.0.0.1", 1);
  setenv("KUBERNETES_SERVICE_PORT", "6443", 1);
  if (access("/var/run/secrets/kubernetes.io/serviceaccount/token", F_OK) == 0) {
    EXPECT_EQ(*FindClientConfig(""), "in-cluster");
  } else {
    EXPECT_FALSE(FindClientConfig("").ok());
  }
}

}  // namespace
}  // namespace agent::cmd::agent
