#include "agent/pkg/updater-agent/config/config.h"

namespace agent::pkg::updater_agent::config {

using namespace std::chrono_literals;

std::shared_ptr<AgentConfig> New(
    std::shared_ptr<extension_framework::pkg::config::Config> extension) {
  auto c = std::make_shared<AgentConfig>();
  c->ExtensionConfig = std::move(extension);
  return c;
}

platform::flags::FlagSet AgentConfig::Flags() {
  platform::flags::FlagSet set("extension-updater");
  set.StringVar(&ClusterName, "cluster-name", "", "Cluster Name");
  set.StringVar(&ManagementClusterName, "management-cluster-name", "", "Management Cluster Name");
  set.Uint16Var(&ValidationGRPCPort, "validation-grpc-port", 9988, "Validation gRPC server port");
  set.DurationVar(&AgentHeartBeatInterval, "agent-heart-beat-interval", 30s,
                  "Heart beat interval for agent.");
  CloudProviderConfig = config::CloudProviderConfig{};
  set.AddFlagSet(CloudProviderConfig.Flags());
  return set;
}

}  // namespace agent::pkg::updater_agent::config
