/*
 * Supplies the defaults of the control-plane settings and binds them to command-line options.
 * Flags takes its defaults from DefaultPelagonConfig, so a value changed there also changes what
 * the options fall back to.
 */
#include "extension-framework/pkg/pelagon/config.h"

#include "platform/kube/pod_namespace.h"

namespace extension_framework::pkg::pelagon {

using namespace std::chrono_literals;

PelagonConfig DefaultPelagonConfig() {
  PelagonConfig c;
  c.server_url = "localhost:7710";
  c.unsafe_log_payloads = false;
  c.connect_timeout = 10s;
  c.poll_interval = 5s;
  c.poll_jitter = 1.1;
  c.feature_flag_cm = "pxq-feature-flags";
  auto ns = platform::kube::GetPodNamespace();
  // A failed namespace lookup is not an error here; the fixed default takes its place.
  c.feature_flag_ns = ns.ok() ? *ns : std::string(platform::kube::kDefaultPodNamespace);
  return c;
}

// The returned set points into this record, which must therefore outlive it and not move.
// ca_bundle_data has no option, so it keeps whatever value it had.
platform::flags::FlagSet PelagonConfig::Flags() {
  const PelagonConfig d = DefaultPelagonConfig();
  platform::flags::FlagSet set("pxq");
  set.StringVar(&server_url, "server", d.server_url, "The endpoint of the service.");
  // Left empty by default, so that code using it can tell that no name was given.
  set.StringVar(&server_name, "server-name", "",
                "The expected x509 name of the service (default: same as the --server).");
  set.StringVar(&ca_bundle, "pxq-ca", "",
                "Path to the PXQ CA bundle used to verify the server TLS connection.");
  set.DurationVar(&connect_timeout, "connect-timeout", d.connect_timeout, "Connection timeout.");
  set.DurationVar(&poll_interval, "poll-interval", d.poll_interval, "Poll interval to PXQ.");
  set.Float64Var(&poll_jitter, "poll-jitter", d.poll_jitter, "Jitter for poll to PXQ.");
  set.BoolVar(&unsafe_log_payloads, "unsafe-log-payloads", d.unsafe_log_payloads,
              "Log full request/response payloads (unsafe, may contain secrets).");
  set.StringVar(&feature_flag_cm, "feature-flag-configmap", d.feature_flag_cm,
                "The name of pxq feature flags configmap.");
  set.StringVar(&feature_flag_ns, "feature-flag-namespace", d.feature_flag_ns,
                "The namespace for pxq feature flags configmap.");
  return set;
}

}  // namespace extension_framework::pkg::pelagon
