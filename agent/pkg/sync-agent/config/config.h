#ifndef AGENT_PKG_SYNC_AGENT_CONFIG_CONFIG_H_
#define AGENT_PKG_SYNC_AGENT_CONFIG_CONFIG_H_

// The sync agent's configuration: the intents API group (its one option),
// the intervals of the sync loop (no options), the default resource lists
// and the lists in use, which are the data-sync switch: empty while the sync
// is off, copies of the defaults while it is on.

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "extension-framework/pkg/config/config.h"
#include "platform/flags/flagset.h"
#include "platform/kube/gvk.h"
#include "platform/log/logger.h"
#include "platform/status/status.h"

namespace agent::pkg::sync_agent::config {

// A resource of an API group; the core group is empty.
using GroupResource = platform::kube::GroupResource;

// Reads "resource.group" (split at the first "."; no "." is the core group).
GroupResource ParseGroupResource(const std::string& text);

// The 33 watched and 5 polled resources of a default installation.
std::vector<GroupResource> DefaultWatchResources();
std::vector<GroupResource> DefaultListResources();

struct AgentConfig {
  // Shared with every component; its cluster resource identifier is the
  // cluster id of the sync events.
  std::shared_ptr<extension_framework::pkg::config::Config> extension_config;
  // Must not be blank.
  std::string intents_api_group;
  std::chrono::nanoseconds poll_interval{0};
  std::chrono::nanoseconds resync_interval{0};
  std::chrono::nanoseconds res_count_interval{0};
  std::chrono::nanoseconds resource_limit_update_interval{0};
  std::chrono::nanoseconds reconcile_retry_duration{0};
  std::chrono::nanoseconds reconcile_retry_interval{0};

  // The option set "sync-agent": intents-api-group, default "intents."
  // followed by the product API domain, which it also stores.
  platform::flags::FlagSet Flags();

  // Fills the configured lists with the defaults; the lists in use stay as
  // they are. Never fails.
  platform::Status SetClusterResources();

  // Snapshots of the lists in use.
  std::vector<GroupResource> WatchResources() const;
  std::vector<GroupResource> ListResources() const;
  // True empties the list in use, false makes it a copy of the configured
  // list.
  void SetWatchResourcesToEmpty(bool empty);
  void SetListResourcesToEmpty(bool empty);
  // Debug lines naming the lists in use.
  void PrintResourceList(const platform::log_::Logger& log) const;

 private:
  std::vector<GroupResource> default_watch_resources_;
  std::vector<GroupResource> default_list_resources_;
  mutable std::shared_mutex mu_watch_;
  std::vector<GroupResource> watch_resources_;
  mutable std::shared_mutex mu_list_;
  std::vector<GroupResource> list_resources_;
};

// A configuration over `extension` (a fresh empty one when null) with the
// default intervals, empty lists and an empty intents API group.
std::shared_ptr<AgentConfig> New(
    std::shared_ptr<extension_framework::pkg::config::Config> extension = nullptr);

// The agent's namespace: POD_NAMESPACE when set, else the content of the
// namespace file at `path` as read.
platform::Result<std::string> GetPodNamespace(const std::string& path = "");

}  // namespace agent::pkg::sync_agent::config

#endif  // AGENT_PKG_SYNC_AGENT_CONFIG_CONFIG_H_
