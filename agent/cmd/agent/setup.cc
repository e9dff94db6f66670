#include "agent/cmd/agent/setup.h"

#include <cstdlib>
#include <thread>

#include "agent/cmd/agent/run.h"
#include "agent/cmd/agent/sync_loop.h"
#include "agent/pkg/cluster-health-extension/orchestrator/orchestrator.h"
#include "agent/pkg/intent-agent/common/cluster_uid.h"
#include "agent/pkg/intent-agent/controllers/decouple_managed_secret.h"
#include "agent/pkg/intent-agent/controllers/detachconfig_controller.h"
#include "agent/pkg/intent-agent/controllers/discovery_controller.h"
#include "agent/pkg/intent-agent/controllers/intent_cleaner.h"
#include "agent/pkg/intent-agent/controllers/intent_controller.h"
#include "agent/pkg/intent-agent/controllers/managedsecret_controller.h"
#include "agent/pkg/intent-agent/controllers/remote_resource_controller.h"
#include "agent/pkg/intent-agent/kind/keeper.h"
#include "agent/pkg/sync-agent/agent/agent.h"
#include "agent/pkg/sync-agent/metrics/metrics.h"
#include "agent/pkg/sync-agent/resourcelimit/map.h"
#include "agent/pkg/sync-agent/resourcelimit/observer.h"
#include "agent/pkg/updater-agent/cloudprovider/vendor.h"
#include "agent/pkg/updater-agent/config/context.h"
#include "agent/pkg/updater-agent/runnable/agent/agent.h"
#include "agent/pkg/updater-agent/runnable/extension/extension.h"
#include "agent/pkg/updater-agent/runnable/featureflag/featureflag.h"
#include "agent/pkg/updater-agent/runnable/sarvopackage/sarvopackage.h"
#include "agent/pkg/updater-agent/runnable/token/token.h"
#include "extension-framework/pkg/clustermetadata/clustermetadata.h"
#include "extension-framework/pkg/config/client_context.h"
#include "extension-framework/pkg/pelagon/kube_client_reader.h"
#include "extensions/pkg/apis/clusters/v1alpha1/register.h"
#include "extensions/pkg/kubernetes/client/k8s_client.h"
#include "intents/pkg/apis/intents/v1alpha1/register.h"
#include "platform/log/kv_root.h"
#include "platform/manager/handler.h"
#include "platform/manager/source.h"
#include "platform/rpc/call.h"

// The sub-agents' set-up steps, in start-up order: each registers its
// controllers and runnables with the manager and returns what closes them.

namespace agent::cmd::agent {

namespace controllers = pkg::intent_agent::controllers;
namespace efc = extension_framework::pkg;
using platform::Result;
using platform::Status;

Result<std::shared_ptr<efc::pelagon::GrpcClientConn>> SetupOptions::grpcConn(
    const platform::Context& ctx) const {
  // The manager's configuration is the one its clients use; before the
  // manager exists (tests) the entry's configuration stands in.
  const platform::kube::ClientConfig& rest = Manager != nullptr ? Manager->GetConfig() : RestConfig;
  auto cc = efc::config::NewContextBuilder(Config.ExtensionConfig, rest).Build();
  auto pelagon = cc->PelagonContext();
  if (!pelagon.ok()) return Status::Wrap("error getting QALM context, ", pelagon.status());
  auto conn = (*pelagon)->GetConnection(ctx);
  if (!conn.ok()) return Status::Wrap("error getting gRPC connection, ", conn.status());
  return *conn;
}

Result<std::unique_ptr<pkg::event::stream::Stream>> SetupOptions::eventStream(
    const platform::Context& ctx, const std::string& component,
    pkg::event::stream::StreamOptions streamOpts) const {
  auto cc = efc::config::NewContextBuilder(Config.ExtensionConfig, RestConfig).Build();
  auto auth = cc->AuthContext();
  if (!auth.ok()) return Status::Wrap("error getting auth context, ", auth.status());
  // Reads the access secret again at every stream open.
  auto reader = efc::pelagon::KubeReaderFromConfig(RestConfig);
  if (!reader.ok())
    return Status::Wrap("creating client for authentication keys: ", reader.status());
  auto pelagon = cc->PelagonContext();
  if (!pelagon.ok()) return Status::Wrap("error getting QALM context, ", pelagon.status());
  platform::log_::Logger log = Config.ExtensionConfig->log.Logger()
                                   .WithField("component", component)
                                   .WithField("sub-component", "event-stream");
  auto stream = pkg::event::stream::NewEventStream(ctx, std::move(log), *reader, *pelagon, *auth,
                                                   *Config.ExtensionConfig->pelagon_config,
                                                   std::move(streamOpts));
  if (!stream.ok()) return Status::Wrap("error creating event stream, ", stream.status());
  return std::move(*stream);
}

namespace kind = pkg::intent_agent::kind;

namespace {

// Changes of applied objects on their way to the intent reconciler.
constexpr size_t kEventBufferSize = 1024;

// What the intent agent's controllers are built from.
struct IntentWiring {
  platform::manager::Manager& mgr;
  SetupOptions& opts;
  // Each controller's logger is named under it.
  platform::log_::KVLogger root;
  std::shared_ptr<platform::Channel<platform::manager::GenericEvent>> events;
  std::shared_ptr<kind::Keeper> keeper;
  pkg::intent_agent::common::UpdateClusterMetadataFunc update_cluster_uid;
};

// The discovery controller, which watches each applied kind through the
// watch manager's registrar.
Status AddDiscoveryController(const IntentWiring& w) {
  auto registrar = w.opts.WatchManager->NewRegistrar("discovery-controller", w.events);
  if (!registrar.ok()) {
    setupLog().Error(registrar.status(), "create registrar");
    return Status::Wrap("creating registrar: ", registrar.status());
  }
  auto discovery = std::make_shared<controllers::DiscoveryReconciler>();
  discovery->Client = w.mgr.GetClient();
  discovery->Log = w.root.WithName("discovery");
  discovery->Scheme = w.mgr.GetScheme();
  discovery->Watcher = controllers::RegistrarWatcher(*registrar);
  discovery->Keeper = w.keeper;
  if (auto s = discovery->SetupWithManager(w.mgr); !s.ok()) {
    setupLog().Error(s, "create", "controller", "discovery");
    return Status::Wrap("creating discovery controller: ", s);
  }
  return {};
}

// One watch of the stack configuration answers every refresh of the
// cluster UID; each reads directly until the watch has listed.
Result<pkg::intent_agent::common::UpdateClusterMetadataFunc> WatchStackConfig(
    platform::manager::Manager& mgr) {
  auto cluster_uid = pkg::intent_agent::common::WatchClusterUID(mgr);
  if (!cluster_uid.ok()) {
    setupLog().Error(cluster_uid.status(), "create", "component", "stack-config-cache");
    return Status::Wrap("watching the stack configuration: ", cluster_uid.status());
  }
  return *cluster_uid;
}

Status AddDetachConfigController(const IntentWiring& w) {
  auto detach = std::make_shared<controllers::DetachConfigReconciler>();
  detach->Client = w.mgr.GetClient();
  detach->Log = w.root.WithName("detachconfig");
  detach->Scheme = w.mgr.GetScheme();
  detach->ClusterUID = w.opts.ClusterUID;
  detach->CleanupFuncs = {controllers::DecoupleManagedSecret};
  detach->DetachLock = w.opts.DetachLock;
  detach->UpdateClusterUIDFunc = w.update_cluster_uid;
  if (auto s = detach->SetupWithManager(w.mgr); !s.ok()) {
    setupLog().Error(s, "create", "controller", "detachconfig");
    return Status::Wrap("failed to create detachconfig controller, ", s);
  }
  return {};
}

Status AddIntentController(const IntentWiring& w) {
  auto intent = std::make_shared<controllers::IntentReconciler>();
  intent->Client = w.mgr.GetClient();
  intent->IntentStatusWriter = w.opts.IntentStatusWriter;
  intent->Log = w.root.WithName("intent");
  intent->Scheme = w.mgr.GetScheme();
  intent->Events = w.events;
  intent->Keeper = w.keeper;
  intent->ClusterUID = w.opts.ClusterUID;
  intent->DetachLock = w.opts.DetachLock;
  intent->UpdateClusterUIDFunc = w.update_cluster_uid;
  if (auto s = intent->SetupWithManager(w.mgr); !s.ok()) {
    setupLog().Error(s, "create", "controller", "intent");
    return Status::Wrap("failed to create intent controller, ", s);
  }
  return {};
}

Status AddManagedSecretController(const IntentWiring& w) {
  auto secrets = std::make_shared<controllers::ManagedSecretReconciler>();
  secrets->Client = w.mgr.GetClient();
  secrets->IntentStatusWriter = w.opts.IntentStatusWriter;
  secrets->Log = w.root.WithName("managed-secret");
  secrets->Scheme = w.mgr.GetScheme();
  secrets->ClusterUID = w.opts.ClusterUID;
  secrets->DetachLock = w.opts.DetachLock;
  secrets->UpdateClusterUIDFunc = w.update_cluster_uid;
  if (auto s = secrets->SetupWithManager(w.mgr); !s.ok()) {
    setupLog().Error(s, "create", "controller", "managed-secret");
    return Status::Wrap("failed to create managed secret controller, ", s);
  }
  return {};
}

Status AddRemoteResourceController(const IntentWiring& w) {
  auto remote = std::make_shared<controllers::RemoteResourceReconciler>();
  remote->Client = w.mgr.GetClient();
  remote->IntentStatusWriter = w.opts.IntentStatusWriter;
  remote->Log = w.root.WithName("remote-resource");
  remote->Scheme = w.mgr.GetScheme();
  remote->DetachLock = w.opts.DetachLock;
  remote->ClientSet = w.opts.KubernetesClientSet;
  if (auto s = remote->SetupWithManager(w.mgr); !s.ok()) {
    setupLog().Error(s, "create", "controller", "remote-resource");
    return Status::Wrap("failed to create remote resource controller, ", s);
  }
  return {};
}

// The cleaner of applied objects whose intent is gone.
Status AddIntentCleaner(const IntentWiring& w) {
  auto cleaner = std::make_shared<controllers::IntentCleaner>();
  cleaner->Client = w.mgr.GetClient();
  cleaner->Keeper = w.keeper;
  cleaner->Interval = controllers::kIntentCleanerInterval;
  cleaner->Log = w.mgr.GetLogger().WithName("intent-cleaner");
  cleaner->ClusterUID = w.opts.ClusterUID;
  cleaner->UpdateClusterUIDFunc = w.update_cluster_uid;
  cleaner->DetachLock = w.opts.DetachLock;
  if (auto s = w.mgr.Add(cleaner); !s.ok()) {
    setupLog().Error(s, "create", "component", "intent-cleaner");
    return Status::Wrap("failed to create intent cleaner, ", s);
  }
  return {};
}

// Sets the detach lock once the detach context ends, on every replica; the
// manager owns the wait, so nothing outlives it.
Status AddDetachLockSetter(platform::manager::Manager& mgr, const SetupOptions& opts) {
  auto lock = opts.DetachLock;
  platform::Context detach_ctx = opts.DetachCtx;
  auto setter = platform::manager::RunnableFunc(
      [lock, detach_ctx](const platform::Context& ctx) -> platform::Status {
        auto hook = detach_ctx.OnDone([lock] {
          if (lock) lock->Set();
        });
        ctx.Wait();
        return {};
      },
      /*need_leader_election=*/false);
  return mgr.Add(setter);
}

}  // namespace

platform::Status setupIntentAgent(const platform::Context&, SetupOptions& opts) {
  platform::manager::Manager& mgr = *opts.Manager;
  IntentWiring w{
      mgr,
      opts,
      mgr.GetLogger().WithName("controller"),
      std::make_shared<platform::Channel<platform::manager::GenericEvent>>(kEventBufferSize),
      kind::NewKeeper(std::make_shared<platform::Channel<platform::manager::GenericEvent>>(
          kind::kCrdEventsCapacity)),
      nullptr};
  if (auto s = AddDiscoveryController(w); !s.ok()) return s;
  auto cluster_uid = WatchStackConfig(mgr);
  if (!cluster_uid.ok()) return cluster_uid.status();
  w.update_cluster_uid = *cluster_uid;
  for (Status (*add)(const IntentWiring&) :
       {AddDetachConfigController, AddIntentController, AddManagedSecretController,
        AddRemoteResourceController, AddIntentCleaner}) {
    if (auto s = add(w); !s.ok()) return s;
  }
  return AddDetachLockSetter(mgr, opts);
}

namespace {

namespace sync = pkg::sync_agent;

// The resource limits, refreshed by a runnable of the manager.
Result<std::shared_ptr<sync::resourcelimit::Map>> StartResourceLimits(
    const platform::Context& ctx, platform::manager::Manager& mgr, efc::config::ClientContext& cc,
    std::shared_ptr<sync::config::AgentConfig> syncConfig, const platform::log_::Logger& log) {
  auto limits = sync::resourcelimit::NewMap(
      ctx, cc, efc::pelagon::NewKubeClientReader(mgr.GetAPIClient()), syncConfig, log);
  if (!limits.ok()) {
    log.WithError(limits.status()).Error("unable to start resourceLimitMap");
    return limits.status();
  }
  if (auto s = mgr.Add(platform::manager::RunnableFunc(
          [m = *limits](const platform::Context& c) { return m->Run(c); }));
      !s.ok()) {
    return Status::Wrap("failed to add resourceLimitMaps to manager: ", s);
  }
  return *limits;
}

// The Agent and intent kinds in the manager's scheme.
Status AddSyncKindsToScheme(platform::manager::Manager& mgr) {
  if (auto s = extensions::pkg::apis::clusters::v1alpha1::AddToScheme(*mgr.GetScheme()); !s.ok()) {
    return Status::Wrap("unable add agentCR to scheme: ", s);
  }
  if (auto s = intents::pkg::apis::intents::v1alpha1::AddToScheme(*mgr.GetScheme()); !s.ok()) {
    return Status::Wrap("unable add APIs to scheme: ", s);
  }
  return {};
}

// Closes the agent when the detach context ends; the returned function ends
// the wait otherwise (and may be called more than once).
CloseFunc CloseAgentOnDetach(const platform::Context& detachCtx,
                             std::shared_ptr<sync::agent::Agent> agent) {
  auto [closerCtx, stopCloser] = platform::WithCancel(detachCtx);
  auto closer = std::make_shared<std::thread>([detach = detachCtx, closerCtx = closerCtx, agent] {
    closerCtx.Wait();
    if (detach.Done()) agent->Close();
  });
  return [stop = stopCloser, closer] {
    stop();
    if (closer->joinable()) closer->join();
  };
}

// The "sync-agent" controller over the SyncConfigurations.
Status WatchSyncConfigurations(platform::manager::Manager& mgr,
                               std::shared_ptr<sync::agent::Agent> agent,
                               const platform::log_::Logger& syncLog) {
  auto controller = mgr.NewController("sync-agent", agent);
  if (!controller.ok()) return controller.status();
  syncLog.Info("watching SyncConfiguration");
  return (*controller)
      ->Watch(platform::manager::Kind(
          mgr.GetCache(), intents::pkg::apis::intents::v1alpha1::Kind("SyncConfiguration"),
          platform::manager::EnqueueRequestForObject()));
}

// The runnable that runs the sync agent (RunSyncLoop).
Status AddSyncLoop(platform::manager::Manager& mgr, const platform::Context& detachCtx,
                   std::shared_ptr<sync::agent::Agent> agent,
                   std::shared_ptr<pkg::event::stream::Stream> stream,
                   const platform::log_::Logger& syncLog) {
  if (auto s = mgr.Add(platform::manager::RunnableFunc(
          [detach = detachCtx, agent, stream, syncLog](const platform::Context& c) {
            return RunSyncLoop(
                c, detach, agent, [stream] { stream->Close(); }, syncLog);
          }));
      !s.ok()) {
    syncLog.WithError(s).Error("err while adding agent to manager");
    return Status::Wrap("adding agent to manager: ", s);
  }
  return {};
}

// The observer that counts the cluster's resources against the limits.
Status StartResourceCounter(const platform::Context& ctx, platform::manager::Manager& mgr,
                            const SetupOptions& opts,
                            std::shared_ptr<sync::resourcelimit::Map> limits,
                            std::shared_ptr<sync::agent::Agent> agent,
                            const sync::config::AgentConfig& syncConfig,
                            const platform::log_::Logger& syncLog) {
  auto counter = sync::resourcelimit::NewResCountObserver(
      ctx, syncLog, opts.RestConfig, std::move(limits), std::move(agent),
      std::chrono::duration_cast<platform::backoff::Duration>(syncConfig.res_count_interval),
      mgr.GetAPIClient(), true);
  if (!counter.ok()) {
    syncLog.WithError(counter.status()).Error("unable to start resource count observer");
    return counter.status();
  }
  if (auto s = mgr.Add(platform::manager::RunnableFunc(
          [o = *counter](const platform::Context& c) { return o->Run(c); }));
      !s.ok()) {
    return Status::Wrap("failed to add resource count observer to manager: ", s);
  }
  return {};
}

}  // namespace

platform::Result<CloseFunc> setupSyncAgent(const platform::Context& ctx, SetupOptions& opts) {
  platform::manager::Manager& mgr = *opts.Manager;
  auto syncConfig = opts.Config.SyncConfig;
  if (auto s = syncConfig->SetClusterResources(); !s.ok()) {
    return Status::Wrap("failed to set cluster resources, ", s);
  }
  auto opened = opts.eventStream(ctx, "sync-agent");
  if (!opened.ok()) return Status::Wrap("error creating event stream, ", opened.status());
  std::shared_ptr<pkg::event::stream::Stream> stream = std::move(*opened);
  // From here on every failure closes what was opened, in reverse order.
  CloseStack onFailure;
  onFailure.Push([stream] { stream->Close(); });
  auto cc = efc::config::NewContextBuilder(opts.Config.ExtensionConfig, opts.RestConfig).Build();
  platform::log_::Logger log = opts.Config.ExtensionConfig->log.Logger();
  auto limits = StartResourceLimits(ctx, mgr, *cc, syncConfig, log);
  if (!limits.ok()) return limits.status();
  if (auto s = AddSyncKindsToScheme(mgr); !s.ok()) return s;
  platform::log_::Logger syncLog = log.WithField("component", "sync-agent");
  auto made = sync::agent::Agent::New(ctx, syncLog, syncConfig, mgr.GetConfig(), mgr.GetClient(),
                                      mgr.GetEventRecorderFor("sync-agent"), stream);
  if (!made.ok()) return Status::Wrap("could not create agent: ", made.status());
  std::shared_ptr<sync::agent::Agent> agent = *made;
  CloseFunc endCloser = CloseAgentOnDetach(opts.DetachCtx, agent);
  onFailure.Push(endCloser);
  if (auto s = WatchSyncConfigurations(mgr, agent, syncLog); !s.ok()) return s;
  if (auto s = AddSyncLoop(mgr, opts.DetachCtx, agent, stream, syncLog); !s.ok()) return s;
  if (auto s = StartResourceCounter(ctx, mgr, opts, *limits, agent, *syncConfig, syncLog);
      !s.ok()) {
    return s;
  }
  sync::metrics::RegisterMetrics(*mgr.GetMetricsRegistry());
  onFailure.Dismiss();
  return CloseFunc([stream, agent, endCloser] {
    stream->Close();
    agent->Close();
    endCloser();
  });
}

platform::Result<CloseFunc> runHealthExtension(const platform::Context& ctx, SetupOptions& opts) {
  namespace health = pkg::cluster_health_extension;
  namespace kc = extensions::pkg::kubernetes::client;
  const auto& ext = opts.Config.ExtensionConfig;
  const auto& healthCfg = opts.Config.HealthConfig;
  // A ticker takes no other period.
  if (healthCfg->run_interval <= std::chrono::nanoseconds::zero()) {
    return Status::Error("run-interval must be greater than zero");
  }
  if (!ext->pelagon_config) return Status::Error("extension Pelagon config is empty");
  auto dynamic = platform::kube::NewClient(opts.RestConfig);
  if (!dynamic.ok()) return Status::Wrap("failed to create dynamic client, ", dynamic.status());
  auto discovery = std::make_shared<platform::kube::DiscoveryClient>(*dynamic);
  auto stream = opts.eventStream(ctx, "cluster-health");
  if (!stream.ok()) return Status::Wrap("failed to create event stream, ", stream.status());
  std::shared_ptr<pkg::event::stream::Stream> str = std::move(*stream);
  auto close = [str] { str->Close(); };
  CloseStack onFailure;
  onFailure.Push(close);
  auto conns = std::make_shared<health::sink::Connections>(
      health::sink::Connections{opts.Manager->GetClient(), str});
  auto md = efc::clustermetadata::DiscoverClusterMetadata(ctx, &opts.RestConfig);
  if (!md.error.ok()) return Status::Wrap("failed to get cluster metadata, ", md.error);
  // Shared by every component: the discovered type replaces the option's.
  ext->cluster_type = md.metadata->cluster_type;
  platform::log_::Logger log = ext->log.Logger().WithField("component", "cluster-health");
  const platform::log_::KVLogger klog =
      platform::log_::ProcessKVLogger().WithValues("component", "cluster-health");
  auto k8s = kc::NewK8SClient(ctx, &opts.RestConfig, klog);
  if (!k8s.ok()) return Status::Wrap("failed to create k8s client, ", k8s.status());
  auto vendor = pkg::updater_agent::cloudprovider::NewVendor(
      opts.Config.UpdaterConfig->CloudProviderConfig, opts.RestConfig, klog);
  if (!vendor.ok()) return Status::Wrap("failed to identify cloud provider, ", vendor.status());
  std::shared_ptr<health::orchestrator::Orchestrator> orc = health::orchestrator::NewOrchestrator(
      ctx, log, healthCfg->run_interval, (*k8s)->DynamicClient(), *dynamic, discovery, healthCfg,
      (*vendor)->ID(), conns, opts.DetachCtx, healthCfg->enable_workload, false);
  log.Infof("Created new orchestrator {runInterval:%llds enableWorkload:%s}",
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::seconds>(healthCfg->run_interval).count()),
            healthCfg->enable_workload ? "true" : "false");
  // Leader-only; Run ends with the manager, so a failing runnable elsewhere
  // still lets the process exit.
  auto runnable = platform::manager::RunnableFunc([orc](const platform::Context& c) {
    orc->Run(c);
    return Status();
  });
  if (auto s = opts.Manager->Add(runnable); !s.ok()) return s;
  onFailure.Dismiss();
  return CloseFunc(close);
}

platform::Result<CloseFunc> setupRunnables(const platform::Context& ctx, SetupOptions& opts) {
  return internal_setup::SetupRunnablesWith(ctx, opts, internal_setup::UpdaterRunnables);
}

namespace internal_setup {

std::vector<UpdaterEntry> UpdaterRunnables(const platform::Context& ctx, SetupOptions& opts,
                                           std::shared_ptr<efc::pelagon::GrpcClientConn> conn,
                                           std::shared_ptr<pkg::event::stream::Stream> stream) {
  namespace updater = pkg::updater_agent;
  std::shared_ptr<efc::config::ClientContext> cc =
      efc::config::NewContextBuilder(opts.Config.ExtensionConfig, opts.RestConfig).Build();
  auto agent_ctx = updater::config::NewContext(opts.Config.UpdaterConfig, cc);
  auto& mgr = *opts.Manager;
  auto up = [](auto r) -> Result<std::shared_ptr<platform::manager::Runnable>> {
    if (!r.ok()) return r.status();
    return std::shared_ptr<platform::manager::Runnable>(*r);
  };
  std::vector<UpdaterEntry> table = {
      {"agent handler",
       [=, &mgr, &opts] {
         return up(updater::runnable::agent::NewHandler(
             ctx, mgr, opts.DetachCtxCancel, opts.Config.UpdaterConfig->CloudProviderConfig,
             opts.ClusterUID, stream, opts.Config.ExtensionConfig->log.Logger()));
       }},
      {"feature flag handler",
       [=, &mgr, &opts] {
         return up(updater::runnable::featureflag::NewRefreshHandler(mgr, conn, opts.DetachCtx,
                                                                     agent_ctx, opts.RestConfig));
       }},
      {"token refresh handler",
       [=, &mgr, &opts] {
         return up(
             updater::runnable::token::NewRefreshHandler(mgr, conn, opts.DetachCtx, agent_ctx));
       }},
  };
  if (std::getenv("POLICY_EXTENSION_ENABLED") != nullptr) {
    table.push_back({"extension handler", [=, &mgr, &opts] {
                       return up(updater::runnable::extension::NewHandler(mgr, opts.DetachCtx,
                                                                          agent_ctx->Log()));
                     }});
  }
  table.push_back({"sarvo package sync handler", [=, &mgr, &opts] {
                     return up(updater::runnable::sarvopackage::NewHandler(mgr, opts.DetachCtx,
                                                                           agent_ctx->Log()));
                   }});
  return table;
}

Result<CloseFunc> SetupRunnablesWith(const platform::Context& ctx, SetupOptions& opts,
                                     const UpdaterTable& table) {
  auto conn = opts.grpcConn(ctx);
  if (!conn.ok()) return Status::Wrap("error getting gRPC connection, ", conn.status());
  auto stream = opts.eventStream(ctx, "agent-handler");
  if (!stream.ok()) {
    (void)(*conn)->Close();
    return Status::Wrap("error creating event stream, ", stream.status());
  }
  std::shared_ptr<pkg::event::stream::Stream> events = std::move(*stream);
  CloseFunc close = [events, c = *conn] {
    events->Close();
    (void)c->Close();
  };
  CloseStack onFailure;
  onFailure.Push(close);
  std::vector<std::pair<std::string, std::shared_ptr<platform::manager::Runnable>>> made;
  for (auto& entry : table(ctx, opts, *conn, events)) {
    auto r = entry.make();
    if (!r.ok()) return Status::Wrap("error creating " + entry.name + ", ", r.status());
    made.emplace_back(entry.name, *r);
  }
  for (auto& [name, r] : made) {
    if (Status err = opts.Manager->Add(r); !err.ok()) {
      return Status::WithCause("error adding " + name + " to manager", err);
    }
  }
  onFailure.Dismiss();
  return close;
}

}  // namespace internal_setup

}  // namespace agent::cmd::agent
