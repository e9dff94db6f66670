#ifndef AGENT_PKG_SYNC_AGENT_CONFIG_CONFIG_H_
#define AGENT_PKG_SYNC_AGENT_CONFIG_CONFIG_H_

// The sync agent's configuration: the intents API group (its one option)
// and the intervals of the sync loop, which have no options.

#include <chrono>
#include <memory>
#include <string>

#include "extension-framework/pkg/config/config.h"
#include "platform/flags/flagset.h"

namespace agent::pkg::sync_agent::config {

struct AgentConfig {
  // Shared with every component; its cluster resource identifier is the
  // cluster id of the sync events.
  std::shared_ptr<extension_framework::pkg::config::Config> ExtensionConfig;
  // Must not be blank.
  std::string IntentsAPIGroup;
  std::chrono::nanoseconds PollInterval{0};
  std::chrono::nanoseconds ResyncInterval{0};
  std::chrono::nanoseconds ResCountInterval{0};
  std::chrono::nanoseconds ResourceLimitUpdateInterval{0};
  std::chrono::nanoseconds ReconcileRetryDuration{0};
  std::chrono::nanoseconds ReconcileRetryInterval{0};

  // The option set "sync-agent": intents-api-group, default "intents."
  // followed by the product API domain, which it also stores.
  platform::flags::FlagSet Flags();
};

// A configuration over `extension` (a fresh empty one when null) with the
// default intervals and an empty intents API group.
std::shared_ptr<AgentConfig> New(
    std::shared_ptr<extension_framework::pkg::config::Config> extension = nullptr);

}  // namespace agent::pkg::sync_agent::config

#endif  // AGENT_PKG_SYNC_AGENT_CONFIG_CONFIG_H_
