#include "agent/pkg/sync-agent/config/config.h"

#include "platform/deployment/deployment.h"

namespace agent::pkg::sync_agent::config {

using namespace std::chrono_literals;

std::shared_ptr<AgentConfig> New(
    std::shared_ptr<extension_framework::pkg::config::Config> extension) {
  auto c = std::make_shared<AgentConfig>();
  c->ExtensionConfig = extension ? std::move(extension)
                                 : std::make_shared<extension_framework::pkg::config::Config>();
  c->PollInterval = 50s;
  c->ResyncInterval = 3h;
  c->ResCountInterval = 50s;
  c->ResourceLimitUpdateInterval = 50min;
  c->ReconcileRetryDuration = 10min;
  c->ReconcileRetryInterval = 1min;
  return c;
}

platform::flags::FlagSet AgentConfig::Flags() {
  platform::flags::FlagSet set("sync-agent");
  set.StringVar(&IntentsAPIGroup, "intents-api-group",
                "intents." + std::string(platform::deployment::kProductAPIDomain),
                "the Intents API group");
  return set;
}

}  // namespace agent::pkg::sync_agent::config
