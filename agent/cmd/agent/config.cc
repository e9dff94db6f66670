#include "agent/cmd/agent/config.h"

#include <cstdlib>

#include "extension-framework/pkg/config/environment.h"

namespace agent::cmd::agent {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

platform::flags::FlagSet BuildFlagSet(Config* config, CommandOptions* options) {
  config->extension_config = extension_framework::pkg::config::DefaultConfig();
  platform::flags::FlagSet set = config->extension_config->Flags();

  platform::flags::FlagSet own("pelagon-agent");
  own.StringVar(&options->api_group, "api-group", Env("APIGROUP"),
                "apiGroup of the intents managed by this agent");
  own.StringVar(&options->version, "version", Env("VERSION"),
                "api version of the intents supported by this agent");
  own.BoolVar(&options->enable_leader_election, "enable-leader-election", false,
              "Enable leader election for controller manager. Enabling this will ensure there is "
              "only one active controller manager.");

  config->health_config = pkg::cluster_health_extension::config::New(config->extension_config);
  set.AddFlagSet(config->health_config->Flags());
  config->sync_config = pkg::sync_agent::config::New(config->extension_config);
  set.AddFlagSet(config->sync_config->Flags());
  config->updater_config = pkg::updater_agent::config::New(config->extension_config);
  set.AddFlagSet(config->updater_config->Flags());
  set.AddFlagSet(own);

  // The Kubernetes client's own option.
  platform::flags::FlagSet client("client");
  client.StringVar(&options->kubeconfig, "kubeconfig", "",
                   "Paths to a kubeconfig. Only required if out-of-cluster.");
  set.AddFlagSet(client);
  return set;
}

Config ParseConfig(const std::vector<std::string>& args, CommandOptions* options) {
  Config config;
  platform::flags::FlagSet set = BuildFlagSet(&config, options);
  set.ParseOrExit(args);
  if (platform::Status s = extension_framework::pkg::config::ApplyEnvironment(&set); !s.ok()) {
    config.extension_config->log.Logger().WithError(s).Fatal(
        "applying environment variables to configuration");
  }
  return config;
}

}  // namespace agent::cmd::agent
