#ifndef AGENT_CMD_AGENT_CONFIG_H_
#define AGENT_CMD_AGENT_CONFIG_H_

// The command's configuration: the option sets of every component merged
// into one, parsed from the command line and then overlaid with the
// environment.

#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/cluster-health-extension/config/config.h"
#include "agent/pkg/sync-agent/config/config.h"
#include "agent/pkg/updater-agent/config/config.h"
#include "extension-framework/pkg/config/config.h"
#include "platform/flags/flagset.h"

namespace agent::cmd::agent {

// The component configurations, all over the same extension configuration.
struct Config {
  std::shared_ptr<extension_framework::pkg::config::Config> extension_config;
  std::shared_ptr<pkg::sync_agent::config::AgentConfig> sync_config;
  std::shared_ptr<pkg::cluster_health_extension::config::HealthConfig> health_config;
  std::shared_ptr<pkg::updater_agent::config::AgentConfig> updater_config;
};

// The command's own settings and the client library's kubeconfig option.
struct CommandOptions {
  std::string api_group;
  std::string version;
  bool enable_leader_election = false;
  std::string kubeconfig;
};

// The value of environment variable `name`; empty when it is unset.
std::string Env(const char* name);

// The merged option set "app-flags" (32 options) over fresh configurations
// in `config` and the fields of `options`; both must outlive the set.
platform::flags::FlagSet BuildFlagSet(Config* config, CommandOptions* options);

// Builds the option set, parses `args` (without the program name) and
// applies the environment. Ends the process on a help request (status 0),
// a bad option (2) or a failing environment overlay (1).
Config ParseConfig(const std::vector<std::string>& args, CommandOptions* options);

}  // namespace agent::cmd::agent

#endif  // AGENT_CMD_AGENT_CONFIG_H_
