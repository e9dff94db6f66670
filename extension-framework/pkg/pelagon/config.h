#ifndef EXTENSION_FRAMEWORK_PKG_PELAGON_CONFIG_H_
#define EXTENSION_FRAMEWORK_PKG_PELAGON_CONFIG_H_

// The control-plane section of the extension configuration.

#include <chrono>
#include <string>

namespace extension_framework::pkg::pelagon {

struct ServerConfig {
  // The control-plane endpoint, host:port.
  std::string ServerURL;
  // Expected x509 name; must be non-empty for a dial.
  std::string ServerName;
  // Path of the control-plane CA bundle file (PEM), read at every handshake.
  std::string CABundle;
  // A CA bundle held in memory (PEM), used when CABundle is empty.
  std::string CABundleData;
};

struct ConnConfig {
  bool UnsafeLogPayloads = false;
  std::chrono::milliseconds ConnectTimeout{10000};
  std::chrono::milliseconds PollInterval{5000};
  double PollJitter = 1.1;
};

struct FeatureFlagConfig {
  std::string FeatureFlagNS;
  std::string FeatureFlagCM = "pxq-feature-flags";
};

struct PelagonConfig : ServerConfig, ConnConfig, FeatureFlagConfig {};

}  // namespace extension_framework::pkg::pelagon

#endif  // EXTENSION_FRAMEWORK_PKG_PELAGON_CONFIG_H_
