#ifndef AGENT_PKG_UPDATER_AGENT_CONFIG_CONFIG_H_
#define AGENT_PKG_UPDATER_AGENT_CONFIG_CONFIG_H_

// The updater agent's configuration. Its own options are accepted and kept
// but nothing reads them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "extension-framework/pkg/config/config.h"
#include "platform/flags/flagset.h"

namespace agent::pkg::updater_agent::config {

// The cloud-provider section; it has no settings of its own.
struct CloudProviderConfig {
  // The option set "cloud-provider", which has no options.
  platform::flags::FlagSet Flags() { return platform::flags::FlagSet("cloud-provider"); }
};

struct AgentConfig {
  std::shared_ptr<extension_framework::pkg::config::Config> extension_config;
  config::CloudProviderConfig cloud_provider_config;
  std::string cluster_name;
  std::string management_cluster_name;
  uint16_t validation_grpc_port = 0;
  std::chrono::nanoseconds first_client_secret_rotation_delay{0};
  std::chrono::nanoseconds agent_heart_beat_interval{0};
  std::string image_registry_url;

  // The option set "extension-updater": cluster-name,
  // management-cluster-name, validation-grpc-port (9988) and
  // agent-heart-beat-interval (30s), plus the empty "cloud-provider" set.
  platform::flags::FlagSet Flags();
};

// A configuration over `extension` with every other field empty.
std::shared_ptr<AgentConfig> New(
    std::shared_ptr<extension_framework::pkg::config::Config> extension);

}  // namespace agent::pkg::updater_agent::config

#endif  // AGENT_PKG_UPDATER_AGENT_CONFIG_CONFIG_H_
