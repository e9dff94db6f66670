#include "agent/cmd/agent/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <sstream>

#include "extension-framework/pkg/config/environment.h"

extern char** environ;

namespace agent::cmd::agent {
namespace {

using namespace std::chrono_literals;
using extension_framework::pkg::config::ApplyEnvironment;
using ::testing::HasSubstr;

// Runs each test with none of the variables the options read, restoring
// the environment afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      if (name.rfind("PELAGON_", 0) == 0 || name == "POD_NAMESPACE" ||
          name == "CLUSTER_RESOURCE_ID" || name == "APIGROUP" || name == "VERSION") {
        saved_[name] = entry.substr(entry.find('=') + 1);
      }
    }
    for (const auto& [name, value] : saved_) unsetenv(name.c_str());
  }
  void TearDown() override {
    for (const char* name : set_) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }
  void Setenv(const char* name, const char* value) {
    setenv(name, value, 1);
    set_.push_back(name);
  }

  // Parses `args`, then applies the environment, as the command does;
  // deprecation lines go to `err_`.
  platform::Status Parse(const std::vector<std::string>& args) {
    set_flags_.emplace(BuildFlagSet(&config_, &options_));
    set_flags_->SetOutput(&err_);
    if (platform::Status s = set_flags_->Parse(args); !s.ok()) return s;
    return ApplyEnvironment(&*set_flags_);
  }

  Config config_;
  CommandOptions options_;
  std::optional<platform::flags::FlagSet> set_flags_;
  std::ostringstream err_;
  std::map<std::string, std::string> saved_;
  std::vector<const char*> set_;
};

TEST_F(ConfigTest, DefaultsWithoutArgumentsOrEnvironment) {
  // The service-account file does not exist on a test host.
  ASSERT_NE(access("/var/run/secrets/kubernetes.io/serviceaccount/namespace", F_OK), 0);
  ASSERT_TRUE(Parse({}).ok());
  const auto& e = *config_.extension_config;
  EXPECT_EQ(e.pelagon_config->server_url, "localhost:7710");
  EXPECT_EQ(e.pelagon_config->server_name, "");
  EXPECT_EQ(e.pelagon_config->ca_bundle, "");
  EXPECT_EQ(e.pelagon_config->connect_timeout, 10s);
  EXPECT_EQ(e.pelagon_config->poll_interval, 5s);
  EXPECT_EQ(e.pelagon_config->poll_jitter, 1.1);
  EXPECT_FALSE(e.pelagon_config->unsafe_log_payloads);
  EXPECT_EQ(e.pelagon_config->feature_flag_cm, "pxq-feature-flags");
  EXPECT_EQ(e.pelagon_config->feature_flag_ns, "corvane-system-qalm");
  EXPECT_EQ(e.auth_config->cluster_rid, "");
  EXPECT_EQ(e.auth_config->auth_access_secret_name, "pxq-access-secret");
  EXPECT_EQ(e.auth_config->auth_access_secret_namespace, "");
  EXPECT_EQ(e.proxy_config->proxy_secret_namespace, "corvane-system-qalm");
  EXPECT_EQ(e.proxy_config->proxy_secret_name, "pxq-proxy-secret");
  EXPECT_EQ(e.image_pull_secret_config->namespace_, "corvane-system-qalm");
  EXPECT_EQ(e.image_pull_secret_config->name, "pxq-imagepull-secret");
  EXPECT_EQ(e.metrics_bind_port, ":8080");
  EXPECT_EQ(e.health_probe_bind_address, ":8081");
  EXPECT_EQ(e.cluster_type, "workload");
  EXPECT_EQ(e.log.level, platform::log_::Level::kInfo);
  EXPECT_EQ(e.log.format, "auto");
  EXPECT_EQ(config_.health_config->run_interval, 50s);
  EXPECT_FALSE(config_.health_config->enable_workload);
  EXPECT_EQ(config_.sync_config->intents_api_group, "intents.qalm.example");
  EXPECT_EQ(config_.sync_config->poll_interval, 50s);
  EXPECT_EQ(config_.updater_config->cluster_name, "");
  EXPECT_EQ(config_.updater_config->validation_grpc_port, 9988);
  EXPECT_EQ(config_.updater_config->agent_heart_beat_interval, 30s);
  EXPECT_EQ(options_.api_group, "");
  EXPECT_FALSE(options_.enable_leader_election);
  EXPECT_EQ(options_.kubeconfig, "");
  // Every component shares the one extension configuration.
  EXPECT_EQ(config_.sync_config->extension_config, config_.extension_config);
  EXPECT_EQ(config_.health_config->extension_config, config_.extension_config);
  EXPECT_EQ(config_.updater_config->extension_config, config_.extension_config);
}

TEST_F(ConfigTest, TheMergedSetHasThirtyTwoOptions) {
  ASSERT_TRUE(Parse({}).ok());
  std::vector<std::string> names;
  set_flags_->VisitAll([&](platform::flags::Flag& f) { names.push_back(f.name); });
  EXPECT_EQ(names, (std::vector<std::string>{"access-secret-namespace",
                                             "agent-heart-beat-interval",
                                             "api-group",
                                             "cluster-id",
                                             "cluster-name",
                                             "cluster-type",
                                             "connect-timeout",
                                             "enable-leader-election",
                                             "enable-workload",
                                             "feature-flag-configmap",
                                             "feature-flag-namespace",
                                             "health-probe-bind-address",
                                             "imagepull-secret-name",
                                             "imagepull-secret-namespace",
                                             "intents-api-group",
                                             "kubeconfig",
                                             "log-format",
                                             "log-level",
                                             "management-cluster-name",
                                             "metrics-bind-port",
                                             "poll-interval",
                                             "poll-jitter",
                                             "proxy-secret-name",
                                             "proxy-secret-namespace",
                                             "pxq-access-secret",
                                             "pxq-ca",
                                             "run-interval",
                                             "server",
                                             "server-name",
                                             "unsafe-log-payloads",
                                             "validation-grpc-port",
                                             "version"}));
  EXPECT_EQ(set_flags_->name(), "app-flags");
}

TEST_F(ConfigTest, NamespaceAndIdentityDefaultsComeFromTheEnvironment) {
  Setenv("POD_NAMESPACE", "agent-ns");
  Setenv("CLUSTER_RESOURCE_ID", "rid:c:1");
  Setenv("APIGROUP", "g.example");
  Setenv("VERSION", "v9");
  ASSERT_TRUE(Parse({}).ok());
  const auto& e = *config_.extension_config;
  EXPECT_EQ(e.pelagon_config->feature_flag_ns, "agent-ns");
  EXPECT_EQ(e.auth_config->auth_access_secret_namespace, "agent-ns");
  EXPECT_EQ(e.auth_config->cluster_rid, "rid:c:1");
  EXPECT_EQ(e.proxy_config->proxy_secret_namespace, "agent-ns");
  EXPECT_EQ(e.image_pull_secret_config->namespace_, "agent-ns");
  EXPECT_EQ(options_.api_group, "g.example");
  EXPECT_EQ(options_.version, "v9");
}

TEST_F(ConfigTest, CommandLineThenParsingEnvironmentThenDefault) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<const char*, const char*>> env;
    std::function<void(const Config&, const CommandOptions&)> check;
  } cases[] = {
      {"command line wins",
       {"--server=a:1"},
       {{"PELAGON_SERVER", "b:2"}},
       [](const Config& c, const CommandOptions&) {
         EXPECT_EQ(c.extension_config->pelagon_config->server_url, "a:1");
       }},
      {"environment over default",
       {},
       {{"PELAGON_SERVER", "b:2"}},
       [](const Config& c, const CommandOptions&) {
         EXPECT_EQ(c.extension_config->pelagon_config->server_url, "b:2");
       }},
      {"duration from environment",
       {},
       {{"PELAGON_CONNECT_TIMEOUT", "30s"}},
       [](const Config& c, const CommandOptions&) {
         EXPECT_EQ(c.extension_config->pelagon_config->connect_timeout, 30s);
       }},
      {"duration without unit ignored",
       {},
       {{"PELAGON_CONNECT_TIMEOUT", "30"}},
       [](const Config& c, const CommandOptions&) {
         EXPECT_EQ(c.extension_config->pelagon_config->connect_timeout, 10s);
       }},
      {"empty value ignored",
       {},
       {{"PELAGON_CONNECT_TIMEOUT", ""}},
       [](const Config& c, const CommandOptions&) {
         EXPECT_EQ(c.extension_config->pelagon_config->connect_timeout, 10s);
       }},
      {"bad environment keeps the command line",
       {"--connect-timeout=2m"},
       {{"PELAGON_CONNECT_TIMEOUT", "30"}},
       [](const Config& c, const CommandOptions&) {
         EXPECT_EQ(c.extension_config->pelagon_config->connect_timeout, 2min);
       }},
      {"bool true",
       {},
       {{"PELAGON_UNSAFE_LOG_PAYLOADS", "true"}},
       [](const Config& c, const CommandOptions&) {
         EXPECT_TRUE(c.extension_config->pelagon_config->unsafe_log_payloads);
       }},
      {"bool yes ignored",
       {},
       {{"PELAGON_UNSAFE_LOG_PAYLOADS", "yes"}},
       [](const Config& c, const CommandOptions&) {
         EXPECT_FALSE(c.extension_config->pelagon_config->unsafe_log_payloads);
       }},
      {"format in any case",
       {},
       {{"PELAGON_LOG_FORMAT", "JSON"}},
       [](const Config& c, const CommandOptions&) {
         EXPECT_EQ(c.extension_config->log.format, "json");
       }},
      {"bad level ignored",
       {},
       {{"PELAGON_LOG_LEVEL", "loud"}},
       [](const Config& c, const CommandOptions&) {
         EXPECT_EQ(c.extension_config->log.level, platform::log_::Level::kInfo);
       }},
      {"sub-agent options",
       {"--run-interval", "2m"},
       {{"PELAGON_ENABLE_WORKLOAD", "1"},
        {"PELAGON_VALIDATION_GRPC_PORT", "70000"},
        {"PELAGON_INTENTS_API_GROUP", "intents.other"}},
       [](const Config& c, const CommandOptions&) {
         EXPECT_EQ(c.health_config->run_interval, 2min);
         EXPECT_TRUE(c.health_config->enable_workload);
         EXPECT_EQ(c.updater_config->validation_grpc_port, 9988);
         EXPECT_EQ(c.sync_config->intents_api_group, "intents.other");
       }},
      {"command options and kubeconfig",
       {"--enable-leader-election"},
       {{"PELAGON_KUBECONFIG", "/k/config"}, {"PELAGON_ENABLE_LEADER_ELECTION", "false"}},
       [](const Config&, const CommandOptions& o) {
         EXPECT_TRUE(o.enable_leader_election);
         EXPECT_EQ(o.kubeconfig, "/k/config");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto [name, value] : c.env) Setenv(name, value);
    config_ = Config{};
    options_ = CommandOptions{};
    ASSERT_TRUE(Parse(c.args).ok());
    c.check(config_, options_);
    for (auto [name, value] : c.env) unsetenv(name);
  }
}

TEST_F(ConfigTest, EveryOptionIsSetAfterTheOverlay) {
  ASSERT_TRUE(Parse({}).ok());
  set_flags_->VisitAll([](platform::flags::Flag& f) { EXPECT_TRUE(f.changed) << f.name; });
}

TEST_F(ConfigTest, ClusterIDPrintsItsDeprecationAtEveryStart) {
  const std::string line =
      "Flag --cluster-id has been deprecated, cluster id / rid is not consumed anymore, please "
      "make use of uid of the cluster\n";
  ASSERT_TRUE(Parse({}).ok());
  EXPECT_EQ(err_.str(), line);
  err_.str("");
  ASSERT_TRUE(Parse({"--cluster-id=rid:x"}).ok());
  EXPECT_EQ(err_.str(), line + line);
  EXPECT_EQ(config_.extension_config->auth_config->cluster_rid, "rid:x");
}

TEST_F(ConfigTest, UsageListsTheMergedSet) {
  Config config;
  CommandOptions options;
  std::string usage = BuildFlagSet(&config, &options).Usage();
  EXPECT_THAT(usage, ::testing::StartsWith("Usage of app-flags:\n"));
  EXPECT_THAT(usage, HasSubstr("--connect-timeout duration"));
  EXPECT_THAT(usage, HasSubstr("Connection timeout. (default 10s)"));
  EXPECT_THAT(usage, HasSubstr("--log-level level"));
  EXPECT_THAT(usage, HasSubstr("Log level (\"debug\", \"info\", \"warn\", or \"error\"). "
                               "(default info)"));
  EXPECT_THAT(usage, HasSubstr("--validation-grpc-port uint16"));
  EXPECT_THAT(usage, HasSubstr("The endpoint of the service. (default \"localhost:7710\")"));
  EXPECT_THAT(usage, HasSubstr("--enable-leader-election "));
  EXPECT_THAT(usage, ::testing::Not(HasSubstr("cluster-id")));
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 32);
}

TEST_F(ConfigTest, ApplyEnvironmentNeedsASet) {
  EXPECT_EQ(ApplyEnvironment(nullptr).message(), "nil flags");
  EXPECT_EQ(extension_framework::pkg::config::EnvironmentVariable("connect-timeout"),
            "PELAGON_CONNECT_TIMEOUT");
}

TEST_F(ConfigTest, DefaultConfigHasNoImagePullSectionAndTextLogs) {
  auto c = extension_framework::pkg::config::DefaultConfig();
  EXPECT_EQ(c->image_pull_secret_config, nullptr);
  EXPECT_EQ(c->log.format, "text");
  EXPECT_EQ(c->metrics_bind_port, "");
  EXPECT_NE(c->pelagon_config, nullptr);
}

}  // namespace
}  // namespace agent::cmd::agent
