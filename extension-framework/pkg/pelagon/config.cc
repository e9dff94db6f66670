#include "extension-framework/pkg/pelagon/config.h"

#include "extension-framework/pkg/pelagon/pod_namespace.h"
#include "platform/kube/pod_namespace.h"

namespace extension_framework::pkg::pelagon {

using namespace std::chrono_literals;

PelagonConfig DefaultPelagonConfig() {
  PelagonConfig c;
  c.ServerURL = "localhost:7710";
  c.UnsafeLogPayloads = false;
  c.ConnectTimeout = 10s;
  c.PollInterval = 5s;
  c.PollJitter = 1.1;
  c.FeatureFlagCM = "pxq-feature-flags";
  auto ns = platform::kube::GetPodNamespace();
  c.FeatureFlagNS = ns.ok() ? *ns : std::string(kDefaultNamespace);
  return c;
}

platform::flags::FlagSet PelagonConfig::Flags() {
  const PelagonConfig d = DefaultPelagonConfig();
  platform::flags::FlagSet set("pxq");
  set.StringVar(&ServerURL, "server", d.ServerURL, "The endpoint of the service.");
  set.StringVar(&ServerName, "server-name", "",
                "The expected x509 name of the service (default: same as the --server).");
  set.StringVar(&CABundle, "pxq-ca", "",
                "Path to the PXQ CA bundle used to verify the server TLS connection.");
  set.DurationVar(&ConnectTimeout, "connect-timeout", d.ConnectTimeout, "Connection timeout.");
  set.DurationVar(&PollInterval, "poll-interval", d.PollInterval, "Poll interval to PXQ.");
  set.Float64Var(&PollJitter, "poll-jitter", d.PollJitter, "Jitter for poll to PXQ.");
  set.BoolVar(&UnsafeLogPayloads, "unsafe-log-payloads", d.UnsafeLogPayloads,
              "Log full request/response payloads (unsafe, may contain secrets).");
  set.StringVar(&FeatureFlagCM, "feature-flag-configmap", d.FeatureFlagCM,
                "The name of pxq feature flags configmap.");
  set.StringVar(&FeatureFlagNS, "feature-flag-namespace", d.FeatureFlagNS,
                "The namespace for pxq feature flags configmap.");
  return set;
}

}  // namespace extension_framework::pkg::pelagon
