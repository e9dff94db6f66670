#ifndef EXTENSION_FRAMEWORK_PKG_CONFIG_CONFIG_H_
#define EXTENSION_FRAMEWORK_PKG_CONFIG_CONFIG_H_

// The extension configuration: the settings every component of the agent
// shares. Parsed once at start-up and then only read (start-up alone
// overwrites ClusterType with the discovered type).

#include <memory>
#include <string>

#include "extension-framework/pkg/auth/config.h"
#include "extension-framework/pkg/imageregistry/config.h"
#include "extension-framework/pkg/pelagon/config.h"
#include "extension-framework/pkg/proxy/config.h"
#include "logconfig/config.h"
#include "platform/flags/flagset.h"

namespace extension_framework::pkg::config {

struct Config {
  std::shared_ptr<pelagon::PelagonConfig> pelagon_config;
  std::shared_ptr<auth::AuthConfig> auth_config;
  std::shared_ptr<proxy::ProxyConfig> proxy_config;
  std::shared_ptr<imageregistry::ImagePullSecretConfig> image_pull_secret_config;
  // Bind address of the controller manager's metrics endpoint.
  std::string metrics_bind_port;
  // Bind address of the probe endpoint, apart from the metrics.
  std::string health_probe_bind_address;
  logconfig::Config log;
  std::string cluster_type;

  // The option set "app-flags" (21 options): fresh control-plane, auth,
  // proxy and image-pull sections with their options, metrics-bind-port,
  // health-probe-bind-address, cluster-type and the log options, every field reset to its option's
  // default. The record must outlive the set.
  platform::flags::FlagSet Flags();
};

// The defaults: control-plane, auth and proxy sections, no image-pull
// section, log level info with format "text", empty metrics address and
// cluster type.
std::shared_ptr<Config> DefaultConfig();

}  // namespace extension_framework::pkg::config

#endif  // EXTENSION_FRAMEWORK_PKG_CONFIG_CONFIG_H_
