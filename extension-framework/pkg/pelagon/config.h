#ifndef EXTENSION_FRAMEWORK_PKG_PELAGON_CONFIG_H_
#define EXTENSION_FRAMEWORK_PKG_PELAGON_CONFIG_H_

// The control-plane section of the configuration: where the control plane
// is, how its TLS peer is checked, connection settings and where the
// feature-flag config map lies.

#include <chrono>
#include <string>

#include "platform/flags/flagset.h"

namespace extension_framework::pkg::pelagon {

struct ServerConfig {
  // The control-plane endpoint as host:port.
  std::string server_url;
  // The expected x509 name of the control plane.
  std::string server_name;
  // Path of the control-plane CA bundle file (PEM).
  std::string ca_bundle;
  // A CA bundle held in memory (PEM); no option fills it.
  std::string ca_bundle_data;
};

struct ConnConfig {
  bool unsafe_log_payloads = false;
  std::chrono::nanoseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::nanoseconds poll_interval{std::chrono::seconds(5)};
  double poll_jitter = 1.1;
};

struct FeatureFlagConfig {
  // Namespace and name of the feature-flag config map.
  std::string feature_flag_ns;
  std::string feature_flag_cm = "pxq-feature-flags";
};

struct PelagonConfig : ServerConfig, ConnConfig, FeatureFlagConfig {
  // The option set "pxq", bound to this record after resetting it to the
  // defaults.
  platform::flags::FlagSet Flags();
};

// The defaults; the feature-flag namespace is the pod namespace, else
// "corvane-system-qalm".
PelagonConfig DefaultPelagonConfig();

}  // namespace extension_framework::pkg::pelagon

#endif  // EXTENSION_FRAMEWORK_PKG_PELAGON_CONFIG_H_
