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
  std::string ServerURL;
  // The expected x509 name of the control plane.
  std::string ServerName;
  // Path of the control-plane CA bundle file (PEM).
  std::string CABundle;
  // A CA bundle held in memory (PEM); no option fills it.
  std::string CABundleData;
};

struct ConnConfig {
  bool UnsafeLogPayloads = false;
  std::chrono::nanoseconds ConnectTimeout{std::chrono::seconds(10)};
  std::chrono::nanoseconds PollInterval{std::chrono::seconds(5)};
  double PollJitter = 1.1;
};

struct FeatureFlagConfig {
  // Namespace and name of the feature-flag config map.
  std::string FeatureFlagNS;
  std::string FeatureFlagCM = "pxq-feature-flags";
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
