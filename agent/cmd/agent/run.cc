#include "agent/cmd/agent/run.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "agent/cmd/agent/close_stack.h"
#include "agent/cmd/agent/setup.h"
#include "agent/pkg/agent-upgrader/upgrader.h"
#include "agent/pkg/cleanup/cleaner.h"
#include "agent/pkg/cleanup/resources.h"
#include "agent/pkg/intent-agent/common/cluster_uid.h"
#include "agent/pkg/pprof/pprof.h"
#include "agent/pkg/setup/intent_cache.h"
#include "agent/pkg/setup/manager.h"
#include "agent/pkg/updater-agent/apis/apis.h"
#include "extension-framework/pkg/config/client_context.h"
#include "extension-framework/pkg/pelagon/kube_client_reader.h"
#include "intents/pkg/apis/intents/v1alpha1/register.h"
#include "platform/kube/client.h"
#include "platform/log/kv_root.h"
#include "platform/manager/client.h"
#include "platform/manager/kv_sink.h"
#include "platform/manager/rest_mapper.h"

namespace agent::cmd::agent {
namespace {

using platform::Context;
using platform::Result;
using platform::Status;

// A framework logger whose records go to `kv`.
platform::manager::Logger ManagerLogger(const platform::log_::KVLogger& kv) {
  return platform::manager::Logger(platform::manager::NewKVLogSink(kv));
}

constexpr auto kDetachConfigListTimeout = std::chrono::seconds(30);
constexpr char kPackageRunMode[] = "package";

// The kind start-up lists to find out whether this cluster is being
// detached.
platform::kube::GroupVersionKind DetachConfigGVK() {
  return intents::pkg::apis::intents::v1alpha1::Kind("DetachConfig");
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The client configuration at `source`, as the entry found it.
Result<platform::kube::ClientConfig> LoadRestConfig(const std::string& source) {
  if (source == "in-cluster") return platform::kube::InClusterConfig();
  return platform::kube::LoadKubeconfigFile(source);
}

// A client that reads straight from the API server with `scheme`.
Result<std::shared_ptr<platform::manager::Client>> DirectClient(
    const platform::kube::ClientConfig& config, std::shared_ptr<platform::manager::Scheme> scheme) {
  auto api = platform::kube::NewClient(config);
  if (!api.ok()) return api.status();
  auto mapper = std::make_shared<platform::manager::DynamicRESTMapper>(*api);
  return std::make_shared<platform::manager::Client>(*api, mapper, std::move(scheme), nullptr);
}

// Ends the process from inside start-up, as the failures that cannot be
// returned do.
[[noreturn]] void Exit1() { std::exit(1); }

}  // namespace

const platform::log_::KVLogger& setupLog() {
  static const platform::log_::KVLogger logger =
      platform::log_::ProcessKVLogger().WithName("setup1");
  return logger;
}

Result<std::shared_ptr<platform::manager::Scheme>> newScheme() {
  auto scheme = std::make_shared<platform::manager::Scheme>();
  // Built-in and API-extensions kinds are read as unstructured objects; the
  // health kinds join this list with their package.
  std::vector<platform::manager::SchemeFunc> funcs = {
      intents::pkg::apis::intents::v1alpha1::SchemeBuilder(),
      pkg::setup::AddIntentAdapterToScheme,
  };
  for (const auto& f : pkg::updater_agent::apis::AddToSchemes()) funcs.push_back(f);
  if (auto s = platform::manager::ApplySchemeFuncs(funcs, *scheme); !s.ok()) {
    return Status::Wrap("error adding known types, ", s);
  }
  return scheme;
}

Status detectDetachConfig(const Context& ctx, const platform::kube::ClientConfig& config,
                          std::shared_ptr<platform::manager::Scheme> scheme,
                          pkg::intent_agent::common::DetachLock& lock,
                          const std::string& cluster_uid) {
  auto client = DirectClient(config, std::move(scheme));
  if (!client.ok()) {
    setupLog().Error(client.status(), "create", "client", "direct client");
    return Status::Wrap("creating a direct client: ", client.status());
  }
  auto [list_ctx, cancel] = platform::WithTimeout(ctx, kDetachConfigListTimeout);
  auto items = (*client)->List(list_ctx, DetachConfigGVK(), {});
  cancel();
  if (!items.ok()) {
    setupLog().Error(items.status(), "list", "object", "DetachConfig");
    return Status::Wrap("failed to list DetachConfig: ", items.status());
  }
  for (const auto& item : *items) {
    if (item.NestedString({"spec", "clusterUID"}).value_or("") == cluster_uid) {
      setupLog().Info("Set DetachLock for a valid DetachConfig");
      lock.Set();
      break;
    }
  }
  return {};
}

Status run(const Context& ctx, const std::string& client_config, const Config& config,
           const CommandOptions& options, const platform::log_::KVLogger& logger) {
  const auto& ext = *config.ExtensionConfig;

  // 1. The client that reads the access secret.
  auto rest = LoadRestConfig(client_config);
  if (!rest.ok()) return Status::Wrap("creating client for authentication keys: ", rest.status());
  auto auth_client = platform::kube::NewClient(*rest);
  if (!auth_client.ok()) {
    return Status::Wrap("creating client for authentication keys: ", auth_client.status());
  }

  // 2-3. The control plane is dialled here; nothing is written before.
  auto cc =
      extension_framework::pkg::config::NewContextBuilder(config.ExtensionConfig, *rest).Build();
  auto clients = pkg::setup::ClientsWithAuth(
      ctx, ext.AuthConfig->ClusterRid, *cc,
      extension_framework::pkg::pelagon::NewKubeClientReader(*auth_client), logger);
  if (!clients.ok()) {
    setupLog().Error(clients.status(), "setup clients");
    return Status::Wrap("configuring clients: ", clients.status());
  }

  // 4.
  auto scheme = newScheme();
  if (!scheme.ok()) return scheme.status();

  // 5-7. Without these the agent cannot know its cluster: status 1.
  auto rest_again = LoadRestConfig(client_config);
  Result<std::shared_ptr<platform::manager::Client>> client =
      rest_again.ok() ? DirectClient(*rest_again, *scheme)
                      : Result<std::shared_ptr<platform::manager::Client>>(rest_again.status());
  if (!client.ok()) {
    logger.Error(client.status(), "failed to get a k8s client");
    Exit1();
  }
  auto cluster_uid = pkg::intent_agent::common::GetLatestClusterUID(ctx, (*client)->api());
  if (!cluster_uid.ok()) {
    logger.Error(cluster_uid.status(), "failed to fetch clusterUID");
    Exit1();
  }
  auto client_set = platform::kube::NewClient(*rest);
  if (!client_set.ok()) {
    logger.Error(client_set.status(), "failed to create clientset");
    Exit1();
  }

  // 8.
  platform::manager::ManagerOptions mopts = pkg::setup::StartupManagerOptions(
      *scheme, ext.MetricsBindPort, options.enableLeaderElection, clients->cache_func);
  mopts.logger = ManagerLogger(platform::log_::ProcessKVLogger());
  auto managers = pkg::setup::SetupManager(*rest, mopts);
  if (!managers.ok()) {
    setupLog().Error(managers.status(), "create manager");
    return managers.status();
  }
  platform::manager::Manager& mgr = *managers->manager;

  // 9-10.
  pkg::cleanup::Flags flags;
  flags.PackageEnabled = Env("RUN_MODE") == kPackageRunMode;
  flags.DataProtectionExtensionDisabled =
      flags.PackageEnabled && Env("DATA_PROTECTION_EXTENSION_ENABLED") != "true";
  flags.PolicyExtensionDisabled = flags.PackageEnabled && Env("POLICY_EXTENSION_ENABLED") != "true";
  std::vector<pkg::cleanup::Resource> cleanup_list = pkg::cleanup::StartupResources(flags);

  // 11.
  auto dynamic = platform::kube::NewClient(mgr.GetConfig());
  if (!dynamic.ok()) return Status::Wrap("failed to create dynamic client: ", dynamic.status());

  // 12 runs last before the manager starts (below): the clean-up deletes
  // the components the agent replaces, so it waits until every check that
  // can still end start-up has passed.

  // 13.
  if (auto s = pkg::agent_upgrader::AddToManager(mgr, ManagerLogger(logger), flags); !s.ok()) {
    setupLog().Error(s, "failed to add agent upgrader controller");
    return s;
  }

  // 14.
  // A flag that cannot be read counts as off.
  if (auto on = pkg::pprof::GetFlag(*rest, config.ExtensionConfig, pkg::pprof::kPprofFlag);
      on.ok() && *on) {
    setupLog().Info("enabled pprof endpoint");
    auto server = platform::manager::RunnableFunc(pkg::pprof::Server(ext.Log.Logger()));
    if (auto s = mgr.Add(server); !s.ok()) setupLog().Error(s, "start pprof server");
  }

  // 15.
  auto detach_lock = std::make_shared<pkg::intent_agent::common::DetachLock>();
  if (auto s = detectDetachConfig(ctx, *rest, *scheme, *detach_lock, *cluster_uid); !s.ok()) {
    setupLog().Error(s, "detecting DetachConfig");
    return Status::Wrap("detecting DetachConfig: ", s);
  }

  // 16.
  SetupOptions setup;
  setup.config = config;
  setup.ClusterUID = *cluster_uid;
  setup.detachLock = detach_lock;
  setup.Manager = &mgr;
  setup.IntentStatusWriter = clients->status_writer;
  setup.KubernetesClientSet = *client_set;
  setup.WatchManager = managers->watch_manager;
  setup.RestConfig = *rest;
  std::tie(setup.DetachCtx, setup.DetachCtxCancel) = platform::WithCancel(ctx);

  // 17-20. The close functions run in reverse order on every return from
  // here on.
  CloseStack closers;
  if (auto s = setupIntentAgent(ctx, setup); !s.ok()) {
    return Status::Wrap("error setting up intent agent, ", s);
  }
  auto sync_close = setupSyncAgent(ctx, setup);
  if (!sync_close.ok()) return Status::Wrap("error setting up sync agent, ", sync_close.status());
  closers.Push(*sync_close);
  auto health_close = runHealthExtension(ctx, setup);
  if (!health_close.ok()) {
    return Status::Wrap("error setting up health extension, ", health_close.status());
  }
  closers.Push(*health_close);
  if (Env("RUN_MODE") == kPackageRunMode) {
    auto runnables_close = setupRunnables(ctx, setup);
    if (!runnables_close.ok()) {
      return Status::Wrap("error setting up runnables, ", runnables_close.status());
    }
    closers.Push(*runnables_close);
  } else {
    // In package mode the Agent handler alone ends the detach context.
    closers.Push(setup.DetachCtxCancel);
  }

  // 12.
  auto cleaner =
      pkg::cleanup::NewResourceCleaner(*dynamic, ManagerLogger(logger), std::move(cleanup_list));
  if (auto s = cleaner->Clean(ctx); !s.ok()) {
    setupLog().Error(s, "failed to cleanup deprecated resources");
    return s;
  }

  // 21.
  if (auto s = mgr.Start(ctx); !s.ok()) {
    setupLog().Error(s, "starting manager");
    return Status::Wrap("error starting manager: ", s);
  }
  return {};
}

}  // namespace agent::cmd::agent
