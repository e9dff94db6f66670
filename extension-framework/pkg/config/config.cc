#include "extension-framework/pkg/config/config.h"

namespace extension_framework::pkg::config {

std::shared_ptr<Config> DefaultConfig() {
  auto c = std::make_shared<Config>();
  c->PelagonConfig = std::make_shared<pelagon::PelagonConfig>(pelagon::DefaultPelagonConfig());
  c->AuthConfig = std::make_shared<auth::AuthConfig>(auth::DefaultAuthConfig());
  c->ProxyConfig = std::make_shared<proxy::ProxyConfig>(proxy::DefaultProxyConfig());
  (void)c->Log.SetLevel("info");
  (void)c->Log.SetFormat("text");
  return c;
}

platform::flags::FlagSet Config::Flags() {
  PelagonConfig = std::make_shared<pelagon::PelagonConfig>();
  AuthConfig = std::make_shared<auth::AuthConfig>();
  ProxyConfig = std::make_shared<proxy::ProxyConfig>();
  ImagePullSecretConfig = std::make_shared<imageregistry::ImagePullSecretConfig>();
  platform::flags::FlagSet set("app-flags");
  set.AddFlagSet(PelagonConfig->Flags());
  set.AddFlagSet(AuthConfig->Flags());
  set.AddFlagSet(ProxyConfig->Flags());
  set.AddFlagSet(ImagePullSecretConfig->Flags());
  set.StringVar(&MetricsBindPort, "metrics-bind-port", ":8080",
                "Specify which port to bind to for serving prometheus metrics.");
  set.StringVar(&ClusterType, "cluster-type", "workload", "The type of cluster (workload)");
  set.AddFlagSet(Log.Flags());
  return set;
}

}  // namespace extension_framework::pkg::config
