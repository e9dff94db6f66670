#include "agent/cmd/agent/run.h"

#include <prometheus/gauge.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "agent/cmd/agent/close_stack.h"
#include "agent/cmd/agent/config.h"
#include "agent/cmd/agent/setup.h"
#include "agent/pkg/agent-upgrader/upgrader.h"
#include "agent/pkg/cleanup/cleaner.h"
#include "agent/pkg/cleanup/resources.h"
#include "agent/pkg/cluster-health-extension/apis/v1alpha1/register.h"
#include "agent/pkg/intent-agent/common/cluster_uid.h"
#include "agent/pkg/pprof/pprof.h"
#include "agent/pkg/setup/intent_cache.h"
#include "agent/pkg/setup/manager.h"
#include "agent/pkg/updater-agent/apis/apis.h"
#include "extension-framework/pkg/clustermetadata/clustermetadata.h"
#include "extension-framework/pkg/config/client_context.h"
#include "extension-framework/pkg/config/dial_ahead.h"
#include "extension-framework/pkg/pelagon/kube_client_reader.h"
#include "intents/pkg/apis/intents/v1alpha1/register.h"
#include "platform/kube/client.h"
#include "platform/kube/discovery.h"
#include "platform/kube/errors.h"
#include "platform/kube/proxy.h"
#include "platform/kube/rest_mapper.h"
#include "platform/log/kv_root.h"
#include "platform/manager/client.h"
#include "platform/netproxy/netproxy.h"

namespace agent::cmd::agent {
namespace {

using platform::Context;
using platform::Result;
using platform::Status;

constexpr auto kDetachConfigListTimeout = std::chrono::seconds(30);
constexpr char kPackageRunMode[] = "package";
constexpr double kDiscoveryQPS = 50;
constexpr int kDiscoveryBurst = 300;

// The kind start-up lists to find out whether this cluster is being
// detached.
platform::kube::GroupVersionKind DetachConfigGVK() {
  return intents::pkg::apis::intents::v1alpha1::Kind("DetachConfig");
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
  auto mapper = platform::manager::NewRESTMapper(*api);
  if (!mapper.ok()) return mapper.status();
  return std::make_shared<platform::manager::Client>(*api, *mapper, std::move(scheme), nullptr);
}

// `c` with one discovery snapshot for every client made from it, so that
// the sub-agents, the REST mappers and the manager read discovery once
// between them instead of once each. The snapshot is read through a client
// of its own, limited as the Go command-line tools limit their discovery
// reads: a server without the aggregated document needs a request per
// group-version, which the default limit (5 a second) of whichever client
// asked first would spread over seconds. When no client can be made here,
// the first step fails with its own error (and the asking client reads).
platform::kube::ClientConfig WithSharedDiscovery(platform::kube::ClientConfig c) {
  platform::kube::ClientConfig reader = c;
  if (reader.qps == 0) {
    reader.qps = kDiscoveryQPS;
    reader.burst = kDiscoveryBurst;
  }
  auto client = platform::kube::NewClient(reader);
  c.discovery = std::make_shared<platform::kube::DiscoveryCache>(client.ok() ? *client : nullptr);
  return c;
}

// Marks a failure after which the process ends with status 1: the agent
// cannot know its cluster.
class ExitOneDetail : public platform::ErrorDetail {};

Status ExitOne(const Status& cause) {
  return Status::WithCause(cause.message(), cause, std::make_shared<ExitOneDetail>());
}

// The start-up sequence, one method per step, in the order run calls them.
// What a step builds is kept here for the steps after it; the close
// functions of the wiring run in reverse order when the sequence goes.
class Sequence {
 public:
  Sequence(const Context& ctx, const Config& config, const CommandOptions& options,
           const platform::log_::KVLogger& logger, platform::kube::ClientConfig rest)
      : ctx_(ctx),
        config_(config),
        ext_(*config.extension_config),
        options_(options),
        logger_(logger),
        rest_(WithSharedDiscovery(std::move(rest))) {}

  // The client that reads the access secret.
  Status CreateAuthClient() {
    auto client = platform::kube::NewClient(rest_);
    if (!client.ok()) {
      return Status::Wrap("creating client for authentication keys: ", client.status());
    }
    auth_client_ = *client;
    return {};
  }

  // The client context, and the control plane dialled through it; nothing
  // is written before.
  Status ConnectClients() {
    client_context_ =
        extension_framework::pkg::config::NewContextBuilder(config_.extension_config, rest_)
            .Build();
    auto clients = pkg::setup::ClientsWithAuth(
        ctx_, ext_.auth_config->cluster_rid, *client_context_,
        extension_framework::pkg::pelagon::NewKubeClientReader(auth_client_), logger_);
    if (!clients.ok()) {
      SetupLog().Error(clients.status(), "setup clients");
      return Status::Wrap("configuring clients: ", clients.status());
    }
    clients_ = std::move(*clients);
    return {};
  }

  // The wiring's first control-plane connections, dialled from here on
  // while the steps up to the wiring run: once the control plane has
  // answered, and before anything is written. Each dial reads the proxy
  // settings as its step would, and its failure is that step's.
  void DialAhead() {
    dials_ = std::make_shared<extension_framework::pkg::config::DialsAhead>(
        ctx_, extension_framework::pkg::config::NewContextBuilder(config_.extension_config, rest_),
        ConnectionsDialledAhead(PackageMode()));
  }

  Status BuildScheme() {
    auto scheme = NewScheme();
    if (!scheme.ok()) return scheme.status();
    scheme_ = *scheme;
    return {};
  }

  // A client with the agent's scheme. Without it the agent cannot know its
  // cluster: status 1.
  Status CreateSchemeClient() {
    auto client = DirectClient(rest_, scheme_);
    if (!client.ok()) {
      logger_.Error(client.status(), "failed to get a k8s client");
      return ExitOne(client.status());
    }
    scheme_client_ = *client;
    return {};
  }

  // Status 1 when the cluster UID cannot be read.
  Status ReadClusterUID() {
    auto uid = pkg::intent_agent::common::GetLatestClusterUID(ctx_, scheme_client_->api());
    if (!uid.ok()) {
      logger_.Error(uid.status(), "failed to fetch clusterUID");
      return ExitOne(uid.status());
    }
    cluster_uid_ = *uid;
    return {};
  }

  // Status 1 when the typed client set cannot be created.
  Status CreateClientSet() {
    auto client_set = platform::kube::NewClient(rest_);
    if (!client_set.ok()) {
      logger_.Error(client_set.status(), "failed to create clientset");
      return ExitOne(client_set.status());
    }
    client_set_ = *client_set;
    return {};
  }

  Status CreateManager() {
    platform::manager::ManagerOptions opts = pkg::setup::StartupManagerOptions(
        scheme_, ext_.metrics_bind_port, options_.enable_leader_election, clients_.cache_func);
    opts.health_probe_bind_address = ext_.health_probe_bind_address;
    opts.logger = platform::log_::ProcessKVLogger();
    auto managers = pkg::setup::SetupManager(rest_, opts);
    if (!managers.ok()) {
      SetupLog().Error(managers.status(), "create manager");
      return managers.status();
    }
    managers_ = std::move(*managers);
    // One series that says which build answers the scrape.
    prometheus::BuildGauge()
        .Name("agent_build_info")
        .Help("A metric with a constant '1' value labeled by the version the agent was built as.")
        .Register(*manager().GetMetricsRegistry())
        .Add({{"version", AGENT_VERSION}})
        .Set(1);
    return {};
  }

  // The package-mode switches, read once, and the start-up clean-up list.
  void ReadCleanupFlags() {
    flags_.package_enabled = PackageMode();
    flags_.data_protection_extension_disabled =
        flags_.package_enabled && Env("DATA_PROTECTION_EXTENSION_ENABLED") != "true";
    flags_.policy_extension_disabled =
        flags_.package_enabled && Env("POLICY_EXTENSION_ENABLED") != "true";
    cleanup_list_ = pkg::cleanup::StartupResources(flags_);
  }

  Status CreateDynamicClient() {
    auto dynamic = platform::kube::NewClient(manager().GetConfig());
    if (!dynamic.ok()) return Status::Wrap("failed to create dynamic client: ", dynamic.status());
    dynamic_ = *dynamic;
    return {};
  }

  Status AddUpgrader() {
    if (auto s = pkg::agent_upgrader::AddToManager(manager(), logger_, flags_); !s.ok()) {
      SetupLog().Error(s, "failed to add agent upgrader controller");
      return s;
    }
    return {};
  }

  // Reads of the cluster that later steps act on, made from here on beside
  // the steps in between: the cluster metadata of the health wiring, and
  // the profiling flag of AddProfilingServer.
  void ReadAhead() {
    cluster_metadata_ =
        std::async(std::launch::async, [ctx = ctx_, rest = rest_] {
          return extension_framework::pkg::clustermetadata::DiscoverClusterMetadata(ctx, &rest);
        }).share();
    profiling_flag_ =
        std::async(std::launch::async, [rest = rest_, ext = config_.extension_config] {
          return pkg::pprof::GetFlag(rest, ext, pkg::pprof::kPprofFlag);
        });
  }

  // A flag that cannot be read counts as off; a server that cannot be added
  // is logged and start-up goes on.
  void AddProfilingServer() {
    Result<bool> on = profiling_flag_.get();
    if (!on.ok() || !*on) return;
    SetupLog().Info("enabled pprof endpoint");
    auto server = platform::manager::RunnableFunc(pkg::pprof::Server(ext_.log.Logger()));
    if (auto s = manager().Add(server); !s.ok()) SetupLog().Error(s, "start pprof server");
  }

  // The detach configurations, listed from here on (the cluster UID known)
  // beside the steps up to DetectDetach, which waits for the outcome: the
  // lock is set, or start-up ends, before any wiring.
  void DetectDetachAhead() {
    detach_lock_ = std::make_shared<pkg::intent_agent::common::DetachLock>();
    detach_detected_ = std::async(std::launch::async, [ctx = ctx_, rest = rest_, scheme = scheme_,
                                                       lock = detach_lock_, uid = cluster_uid_] {
      return DetectDetachConfig(ctx, rest, scheme, *lock, uid);
    });
  }

  Status DetectDetach() {
    if (Status s = detach_detected_.get(); !s.ok()) {
      if (!platform::kube::IsNoMatchError(s) && !platform::kube::IsNotFound(s)) {
        SetupLog().Error(s, "detecting DetachConfig");
      }
      return Status::Wrap("detecting DetachConfig: ", s);
    }
    return {};
  }

  void FillSetupOptions() {
    auto [detach_ctx, detach_ctx_cancel] = platform::WithCancel(ctx_);
    setup_ = SetupOptions{
        .config = config_,
        .cluster_uid = cluster_uid_,
        .detach_lock = detach_lock_,
        .detach_ctx = std::move(detach_ctx),
        .detach_ctx_cancel = std::move(detach_ctx_cancel),
        .manager = &manager(),
        .intent_status_writer = clients_.status_writer,
        .intents = clients_.intents,
        .kubernetes_client_set = client_set_,
        .watch_manager = managers_.watch_manager.get(),
        .rest_config = rest_,
        .dials_ahead = dials_,
        .cluster_metadata = [metadata = cluster_metadata_] { return metadata.get(); },
    };
  }

  // The sub-agents; each close function runs when the sequence goes.
  Status WireSubAgents() {
    if (auto s = SetupIntentAgent(ctx_, setup_); !s.ok()) {
      return Status::Wrap("error setting up intent agent, ", s);
    }
    auto sync_close = SetupSyncAgent(ctx_, setup_);
    if (!sync_close.ok()) return Status::Wrap("error setting up sync agent, ", sync_close.status());
    closers_.Push(*sync_close);
    auto health_close = RunHealthExtension(ctx_, setup_);
    if (!health_close.ok()) {
      return Status::Wrap("error setting up health extension, ", health_close.status());
    }
    closers_.Push(*health_close);
    if (!PackageMode()) {
      // In package mode the Agent handler alone ends the detach context.
      closers_.Push(setup_.detach_ctx_cancel);
      return {};
    }
    auto runnables_close = SetupRunnables(ctx_, setup_);
    if (!runnables_close.ok()) {
      return Status::Wrap("error setting up runnables, ", runnables_close.status());
    }
    closers_.Push(*runnables_close);
    return {};
  }

  // Deletes the components the agent replaces. It runs once every check
  // that can still end start-up has passed, right before the manager starts.
  Status CleanUp() {
    auto cleaner = pkg::cleanup::NewResourceCleaner(dynamic_, logger_, std::move(cleanup_list_));
    if (auto s = cleaner->Clean(ctx_); !s.ok()) {
      SetupLog().Error(s, "failed to cleanup deprecated resources");
      return s;
    }
    return {};
  }

  // Blocks until the manager returns, which it does only with an error.
  Status StartManager() {
    if (auto s = manager().Start(ctx_); !s.ok()) {
      SetupLog().Error(s, "starting manager");
      return Status::Wrap("error starting manager: ", s);
    }
    return {};
  }

 private:
  static bool PackageMode() { return Env("RUN_MODE") == kPackageRunMode; }
  platform::manager::Manager& manager() { return *managers_.manager; }

  const Context& ctx_;
  const Config& config_;
  const extension_framework::pkg::config::Config& ext_;
  const CommandOptions& options_;
  const platform::log_::KVLogger& logger_;
  const platform::kube::ClientConfig rest_;

  std::shared_ptr<platform::kube::Client> auth_client_;
  std::unique_ptr<extension_framework::pkg::config::ClientContext> client_context_;
  pkg::setup::IntentClients clients_;
  std::shared_ptr<extension_framework::pkg::config::DialsAhead> dials_;
  std::shared_ptr<platform::manager::Scheme> scheme_;
  std::shared_ptr<platform::manager::Client> scheme_client_;
  std::string cluster_uid_;
  std::shared_ptr<platform::kube::Client> client_set_;
  pkg::setup::ManagerSet managers_;
  pkg::cleanup::Flags flags_;
  std::vector<pkg::cleanup::Resource> cleanup_list_;
  std::shared_ptr<platform::kube::Client> dynamic_;
  std::shared_ptr<pkg::intent_agent::common::DetachLock> detach_lock_;
  // Awaited by their steps; a sequence that ends before waits here.
  std::shared_future<extension_framework::pkg::clustermetadata::DiscoveryResult> cluster_metadata_;
  std::future<Result<bool>> profiling_flag_;
  std::future<Status> detach_detected_;
  SetupOptions setup_;
  // Last, so the close functions run before anything above goes.
  CloseStack closers_;
};

}  // namespace

const platform::log_::KVLogger& SetupLog() {
  static const platform::log_::KVLogger kLogger =
      platform::log_::ProcessKVLogger().WithName("setup1");
  return kLogger;
}

Result<std::shared_ptr<platform::manager::Scheme>> NewScheme() {
  auto scheme = std::make_shared<platform::manager::Scheme>();
  // Built-in and API-extensions kinds are read as unstructured objects.
  std::vector<platform::manager::SchemeFunc> funcs = {
      intents::pkg::apis::intents::v1alpha1::SchemeBuilder(),
      pkg::setup::AddIntentAdapterToScheme,
      pkg::cluster_health_extension::apis::v1alpha1::AddToScheme,
  };
  for (const auto& f : pkg::updater_agent::apis::AddToSchemes()) funcs.push_back(f);
  if (auto s = platform::manager::ApplySchemeFuncs(funcs, *scheme); !s.ok()) {
    return Status::Wrap("error adding known types, ", s);
  }
  return scheme;
}

Status DetectDetachConfig(const Context& ctx, const platform::kube::ClientConfig& config,
                          std::shared_ptr<platform::manager::Scheme> scheme,
                          pkg::intent_agent::common::DetachLock& lock,
                          const std::string& cluster_uid) {
  auto client = DirectClient(config, std::move(scheme));
  if (!client.ok()) {
    SetupLog().Error(client.status(), "create", "client", "direct client");
    return Status::Wrap("creating a direct client: ", client.status());
  }
  auto [list_ctx, cancel] = platform::WithTimeout(ctx, kDetachConfigListTimeout);
  auto items = (*client)->List(list_ctx, DetachConfigGVK(), {});
  cancel();
  if (!items.ok()) {
    // The one line an installation without the kind needs: which CRD to
    // apply, said once by the exit's record.
    if (platform::kube::IsNoMatchError(items.status()) ||
        platform::kube::IsNotFound(items.status())) {
      const platform::kube::GroupVersionKind gvk = DetachConfigGVK();
      return Status::Wrap("the CustomResourceDefinition detachconfigs." + gvk.group +
                              " is not installed (deploy-crds/ holds it): ",
                          items.status());
    }
    SetupLog().Error(items.status(), "list", "object", "DetachConfig");
    return Status::Wrap("failed to list DetachConfig: ", items.status());
  }
  for (const auto& item : *items) {
    if (item.NestedString({"spec", "clusterUID"}).value_or("") == cluster_uid) {
      SetupLog().Info("Set DetachLock for a valid DetachConfig");
      lock.Set();
      break;
    }
  }
  return {};
}

Status Run(const Context& ctx, const std::string& client_config, const Config& config,
           const CommandOptions& options, const platform::log_::KVLogger& logger) {
  // Loaded once; every client of start-up is made from it.
  auto rest = LoadRestConfig(client_config);
  if (!rest.ok()) {
    // A configuration that cannot be loaded is no client configuration.
    SetupLog().Error(rest.status(), "unable to get kubeconfig");
    return ExitOne(rest.status());
  }
  // Once, without credentials: which road the Kubernetes client takes.
  if (const std::string proxy = platform::kube::ProxyForRequest(rest->host); proxy.empty()) {
    SetupLog().Info("Kubernetes API connection: direct", "host", rest->host);
  } else {
    SetupLog().Info("Kubernetes API connection: through proxy " + platform::netproxy::Redact(proxy),
                    "host", rest->host);
  }
  Sequence seq(ctx, config, options, logger, std::move(*rest));
  if (auto s = seq.CreateAuthClient(); !s.ok()) return s;
  if (auto s = seq.ConnectClients(); !s.ok()) return s;
  seq.DialAhead();
  seq.ReadAhead();
  if (auto s = seq.BuildScheme(); !s.ok()) return s;
  if (auto s = seq.CreateSchemeClient(); !s.ok()) return s;
  if (auto s = seq.ReadClusterUID(); !s.ok()) return s;
  seq.DetectDetachAhead();
  if (auto s = seq.CreateClientSet(); !s.ok()) return s;
  if (auto s = seq.CreateManager(); !s.ok()) return s;
  seq.ReadCleanupFlags();
  if (auto s = seq.CreateDynamicClient(); !s.ok()) return s;
  if (auto s = seq.AddUpgrader(); !s.ok()) return s;
  seq.AddProfilingServer();
  if (auto s = seq.DetectDetach(); !s.ok()) return s;
  seq.FillSetupOptions();
  if (auto s = seq.WireSubAgents(); !s.ok()) return s;
  if (auto s = seq.CleanUp(); !s.ok()) return s;
  return seq.StartManager();
}

int ExitStatus(const Status& run_error) {
  if (run_error.ok()) return 0;
  return run_error.Find<ExitOneDetail>() != nullptr ? 1 : 2;
}

}  // namespace agent::cmd::agent
