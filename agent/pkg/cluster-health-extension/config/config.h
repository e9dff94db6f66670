#ifndef AGENT_PKG_CLUSTER_HEALTH_EXTENSION_CONFIG_CONFIG_H_
#define AGENT_PKG_CLUSTER_HEALTH_EXTENSION_CONFIG_CONFIG_H_

// The health extension's configuration: how often health is published and
// whether workloads are included.

#include <chrono>
#include <memory>

#include "extension-framework/pkg/config/config.h"
#include "platform/flags/flagset.h"

namespace agent::pkg::cluster_health_extension::config {

struct HealthConfig {
  std::shared_ptr<extension_framework::pkg::config::Config> extension_config;
  std::chrono::nanoseconds run_interval{0};
  bool enable_workload = false;

  // The option set "health": run-interval (default 50s) and enable-workload
  // (default false), whose defaults it also stores.
  platform::flags::FlagSet Flags();
};

// A configuration over `extension` with a run interval of 60 seconds and
// workloads off (Flags then sets the option defaults).
std::shared_ptr<HealthConfig> New(
    std::shared_ptr<extension_framework::pkg::config::Config> extension);

}  // namespace agent::pkg::cluster_health_extension::config

#endif  // AGENT_PKG_CLUSTER_HEALTH_EXTENSION_CONFIG_CONFIG_H_
