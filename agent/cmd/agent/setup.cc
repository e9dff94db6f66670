#include "agent/cmd/agent/setup.h"

#include <cstdlib>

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
#include "platform/thread/close_on_done.h"
#include "platform/thread/wait.h"

// The sub-agents' set-up steps, in start-up order: each registers its
// controllers and runnables with the manager and returns what closes them.

namespace agent::cmd::agent {

namespace controllers = pkg::intent_agent::controllers;
namespace efc = extension_framework::pkg;
using platform::Result;
using platform::Status;

Result<std::shared_ptr<efc::pelagon::GrpcClientConn>> SetupOptions::GrpcConn(
    const platform::Context& ctx) const {
  // The manager's configuration is the one its clients use; before the
  // manager exists (tests) the entry's configuration stands in.
  const platform::kube::ClientConfig& rest =
      manager != nullptr ? manager->GetConfig() : rest_config;
  auto cc = efc::config::NewContextBuilder(config.extension_config, rest).Build();
  auto pelagon = cc->PelagonContext();
  if (!pelagon.ok()) return Status::Wrap("error getting QALM context, ", pelagon.status());
  auto conn = (*pelagon)->GetConnection(ctx);
  if (!conn.ok()) return Status::Wrap("error getting gRPC connection, ", conn.status());
  return *conn;
}

namespace {

// The callers of the control plane that ConnectionsDialledAhead names.
constexpr char kSyncStream[] = "sync-agent";
constexpr char kResourceLimitMap[] = "resource-limit-map";
constexpr char kHealthStream[] = "cluster-health";
constexpr char kAgentHandlerStream[] = "agent-handler";

}  // namespace

std::vector<std::string> ConnectionsDialledAhead(bool package_mode) {
  std::vector<std::string> names = {kSyncStream, kResourceLimitMap, kHealthStream};
  if (package_mode) names.push_back(kAgentHandlerStream);
  return names;
}

std::unique_ptr<efc::config::ClientContext> SetupOptions::ClientContextFor(
    const std::string& caller) const {
  if (dials_ahead != nullptr) return dials_ahead->Take(caller);
  return efc::config::NewContextBuilder(config.extension_config, rest_config).Build();
}

Result<std::unique_ptr<pkg::event::stream::Stream>> SetupOptions::EventStream(
    const platform::Context& ctx, const std::string& component,
    pkg::event::stream::StreamOptions stream_opts) const {
  auto cc = ClientContextFor(component);
  auto auth = cc->AuthContext();
  if (!auth.ok()) return Status::Wrap("error getting auth context, ", auth.status());
  // Reads the access secret again at every stream open.
  auto reader = efc::pelagon::KubeReaderFromConfig(rest_config);
  if (!reader.ok())
    return Status::Wrap("creating client for authentication keys: ", reader.status());
  auto pelagon = cc->PelagonContext();
  if (!pelagon.ok()) return Status::Wrap("error getting QALM context, ", pelagon.status());
  platform::log_::Logger log = config.extension_config->log.Logger()
                                   .WithField("component", component)
                                   .WithField("sub-component", "event-stream");
  // Its counters go to the manager's metrics endpoint.
  stream_opts.component = component;
  if (stream_opts.metrics_registry == nullptr && manager != nullptr) {
    stream_opts.metrics_registry = manager->GetMetricsRegistry();
  }
  auto stream = pkg::event::stream::NewEventStream(ctx, std::move(log), *reader, *pelagon, *auth,
                                                   *config.extension_config->pelagon_config,
                                                   std::move(stream_opts));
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
  const SetupOptions& opts;
  // Changes of applied objects, from the discovery's registrar to the
  // intent reconciler.
  std::shared_ptr<platform::Channel<platform::manager::GenericEvent>> events;
  // Each controller's logger is named under the root "controller" logger.
  controllers::Dependencies deps;
};

// Registers `reconciler` with the manager; a failure is logged under
// `name` and returned after `wrap`.
template <typename R>
Status Register(const IntentWiring& w, std::shared_ptr<R> reconciler, const char* name,
                const std::string& wrap) {
  if (auto s = reconciler->SetupWithManager(w.mgr); !s.ok()) {
    SetupLog().Error(s, "create", "controller", name);
    return Status::Wrap(wrap, s);
  }
  return {};
}

// The discovery controller, which watches each applied kind through the
// watch manager's registrar.
Status AddDiscoveryController(const IntentWiring& w) {
  auto registrar = w.opts.watch_manager->NewRegistrar("discovery-controller", w.events);
  if (!registrar.ok()) {
    SetupLog().Error(registrar.status(), "create registrar");
    return Status::Wrap("creating registrar: ", registrar.status());
  }
  return Register(w,
                  std::make_shared<controllers::DiscoveryReconciler>(
                      w.deps, controllers::RegistrarWatcher(*registrar)),
                  "discovery", "creating discovery controller: ");
}

// One watch of the stack configuration answers every refresh of the
// cluster UID; each reads directly until the watch has listed.
Result<pkg::intent_agent::common::UpdateClusterMetadataFunc> WatchStackConfig(
    platform::manager::Manager& mgr) {
  auto cluster_uid = pkg::intent_agent::common::WatchClusterUID(mgr);
  if (!cluster_uid.ok()) {
    SetupLog().Error(cluster_uid.status(), "create", "component", "stack-config-cache");
    return Status::Wrap("watching the stack configuration: ", cluster_uid.status());
  }
  return *cluster_uid;
}

Status AddDetachConfigController(const IntentWiring& w) {
  return Register(
      w,
      std::make_shared<controllers::DetachConfigReconciler>(
          w.deps, std::vector<controllers::CleanupFunc>{controllers::DecoupleManagedSecret}),
      "detachconfig", "failed to create detachconfig controller, ");
}

Status AddIntentController(const IntentWiring& w) {
  return Register(w, std::make_shared<controllers::IntentReconciler>(w.deps, w.events), "intent",
                  "failed to create intent controller, ");
}

Status AddManagedSecretController(const IntentWiring& w) {
  return Register(w, std::make_shared<controllers::ManagedSecretReconciler>(w.deps),
                  "managed-secret", "failed to create managed secret controller, ");
}

Status AddRemoteResourceController(const IntentWiring& w) {
  return Register(
      w,
      std::make_shared<controllers::RemoteResourceReconciler>(w.deps, w.opts.kubernetes_client_set),
      "remote-resource", "failed to create remote resource controller, ");
}

// The cleaner of applied objects whose intent is gone; it logs beside the
// controllers, not under them.
Status AddIntentCleaner(const IntentWiring& w) {
  controllers::Dependencies deps = w.deps;
  deps.log = w.mgr.GetLogger();
  if (auto s = std::make_shared<controllers::IntentCleaner>(deps)->SetupWithManager(w.mgr);
      !s.ok()) {
    SetupLog().Error(s, "create", "component", "intent-cleaner");
    return Status::Wrap("failed to create intent cleaner, ", s);
  }
  return {};
}

// Sets `lock` once `detach_ctx` ends, until `ctx` ends.
platform::thread::Task<Status> SetLockOnDetach(
    const platform::Context& ctx, std::shared_ptr<pkg::intent_agent::common::DetachLock> lock,
    platform::Context detach_ctx) {
  auto hook = detach_ctx.OnDone([lock] {
    if (lock) lock->Set();
  });
  co_await platform::thread::UntilDone(ctx);
  co_return Status();
}

// Sets the detach lock once the detach context ends, on every replica; the
// manager owns the wait, so nothing outlives it.
Status AddDetachLockSetter(platform::manager::Manager& mgr, const SetupOptions& opts) {
  auto lock = opts.detach_lock;
  platform::Context detach_ctx = opts.detach_ctx;
  auto setter = platform::manager::TaskRunnableFunc(
      [lock, detach_ctx](const platform::Context& ctx) {
        return SetLockOnDetach(ctx, lock, detach_ctx);
      },
      /*need_leader_election=*/false);
  return mgr.Add(setter);
}

}  // namespace

platform::Status SetupIntentAgent(const platform::Context&, const SetupOptions& opts) {
  platform::manager::Manager& mgr = *opts.manager;
  IntentWiring w{
      mgr,
      opts,
      std::make_shared<platform::Channel<platform::manager::GenericEvent>>(kEventBufferSize),
      {
          .client = mgr.GetClient(),
          .intents = opts.intents,
          .log = mgr.GetLogger().WithName("controller"),
          .intent_status_writer = opts.intent_status_writer,
          .keeper =
              kind::NewKeeper(std::make_shared<platform::Channel<platform::manager::GenericEvent>>(
                  kind::kCrdEventsCapacity)),
          .cluster_uid = opts.cluster_uid,
          .detach_lock = opts.detach_lock,
      }};
  if (auto s = AddDiscoveryController(w); !s.ok()) return s;
  auto cluster_uid = WatchStackConfig(mgr);
  if (!cluster_uid.ok()) return cluster_uid.status();
  w.deps.update_cluster_uid = *cluster_uid;
  for (Status (*add)(const IntentWiring&) :
       {AddDetachConfigController, AddIntentController, AddManagedSecretController,
        AddRemoteResourceController, AddIntentCleaner}) {
    if (auto s = add(w); !s.ok()) return s;
  }
  return AddDetachLockSetter(mgr, opts);
}

namespace {

namespace sync = pkg::sync_agent;

// Adds the `Run` of `r` (as its task, `Serve`) to the manager as a
// runnable; a failure comes back after `wrap`.
template <typename T>
Status AddRunOf(platform::manager::Manager& mgr, std::shared_ptr<T> r, const char* wrap) {
  if (auto s = mgr.Add(platform::manager::TaskRunnableFunc(
          [r = std::move(r)](const platform::Context& c) { return r->Serve(c); }));
      !s.ok()) {
    return Status::Wrap(wrap, s);
  }
  return {};
}

// The resource limits, refreshed by a runnable of the manager.
Result<std::shared_ptr<sync::resourcelimit::Map>> StartResourceLimits(
    const platform::Context& ctx, platform::manager::Manager& mgr, efc::config::ClientContext& cc,
    std::shared_ptr<sync::config::AgentConfig> sync_config, const platform::log_::Logger& log) {
  auto limits = sync::resourcelimit::NewMap(
      ctx, cc, efc::pelagon::NewKubeClientReader(mgr.GetAPIClient()), sync_config, log);
  if (!limits.ok()) {
    log.WithError(limits.status()).Error("unable to start resourceLimitMap");
    return limits.status();
  }
  if (auto s = AddRunOf(mgr, *limits, "failed to add resourceLimitMaps to manager: "); !s.ok()) {
    return s;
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
CloseFunc CloseAgentOnDetach(const platform::Context& detach_ctx,
                             std::shared_ptr<sync::agent::Agent> agent) {
  auto closer =
      std::make_shared<platform::thread::CloseOnDone>(detach_ctx, [agent] { agent->Close(); });
  return [closer] { closer->Stop(); };
}

// The "sync-agent" controller over the SyncConfigurations.
Status WatchSyncConfigurations(platform::manager::Manager& mgr,
                               std::shared_ptr<sync::agent::Agent> agent,
                               const platform::log_::Logger& sync_log) {
  auto controller = mgr.NewController("sync-agent", agent);
  if (!controller.ok()) return controller.status();
  sync_log.Info("watching SyncConfiguration");
  return (*controller)
      ->Watch(platform::manager::Kind(
          mgr.GetCache(), intents::pkg::apis::intents::v1alpha1::Kind("SyncConfiguration"),
          platform::manager::EnqueueRequestForObject()));
}

// The runnable that runs the sync agent (RunSyncLoop).
Status AddSyncLoop(platform::manager::Manager& mgr, const platform::Context& detach_ctx,
                   std::shared_ptr<sync::agent::Agent> agent,
                   std::shared_ptr<pkg::event::stream::Stream> stream,
                   const platform::log_::Logger& sync_log) {
  if (auto s = mgr.Add(platform::manager::RunnableFunc(
          [detach = detach_ctx, agent, stream, sync_log](const platform::Context& c) {
            return RunSyncLoop(
                c, detach, agent, [stream] { stream->Close(); }, sync_log);
          }));
      !s.ok()) {
    sync_log.WithError(s).Error("err while adding agent to manager");
    return Status::Wrap("adding agent to manager: ", s);
  }
  return {};
}

// The observer that counts the cluster's resources against the limits.
Status StartResourceCounter(const platform::Context& ctx, platform::manager::Manager& mgr,
                            const SetupOptions& opts,
                            std::shared_ptr<sync::resourcelimit::Map> limits,
                            std::shared_ptr<sync::agent::Agent> agent,
                            const sync::config::AgentConfig& sync_config,
                            const platform::log_::Logger& sync_log) {
  auto counter = sync::resourcelimit::NewResCountObserver(
      ctx, sync_log, opts.rest_config, std::move(limits), std::move(agent),
      std::chrono::duration_cast<platform::backoff::Duration>(sync_config.res_count_interval),
      mgr.GetAPIClient(), true);
  if (!counter.ok()) {
    sync_log.WithError(counter.status()).Error("unable to start resource count observer");
    return counter.status();
  }
  return AddRunOf(mgr, *counter, "failed to add resource count observer to manager: ");
}

}  // namespace

platform::Result<CloseFunc> SetupSyncAgent(const platform::Context& ctx, const SetupOptions& opts) {
  platform::manager::Manager& mgr = *opts.manager;
  auto sync_config = opts.config.sync_config;
  if (auto s = sync_config->SetClusterResources(); !s.ok()) {
    return Status::Wrap("failed to set cluster resources, ", s);
  }
  auto opened = opts.EventStream(ctx, kSyncStream);
  if (!opened.ok()) return Status::Wrap("error creating event stream, ", opened.status());
  std::shared_ptr<pkg::event::stream::Stream> stream = std::move(*opened);
  // From here on every failure closes what was opened, in reverse order.
  CloseStack on_failure;
  on_failure.Push([stream] { stream->Close(); });
  auto cc = opts.ClientContextFor(kResourceLimitMap);
  platform::log_::Logger log = opts.config.extension_config->log.Logger();
  auto limits = StartResourceLimits(ctx, mgr, *cc, sync_config, log);
  if (!limits.ok()) return limits.status();
  if (auto s = AddSyncKindsToScheme(mgr); !s.ok()) return s;
  platform::log_::Logger sync_log = log.WithField("component", "sync-agent");
  auto made = sync::agent::Agent::New(ctx, sync_log, sync_config, mgr.GetConfig(), mgr.GetClient(),
                                      mgr.GetEventRecorderFor("sync-agent"), stream);
  if (!made.ok()) return Status::Wrap("could not create agent: ", made.status());
  std::shared_ptr<sync::agent::Agent> agent = *made;
  CloseFunc end_closer = CloseAgentOnDetach(opts.detach_ctx, agent);
  on_failure.Push(end_closer);
  if (auto s = WatchSyncConfigurations(mgr, agent, sync_log); !s.ok()) return s;
  if (auto s = AddSyncLoop(mgr, opts.detach_ctx, agent, stream, sync_log); !s.ok()) return s;
  if (auto s = StartResourceCounter(ctx, mgr, opts, *limits, agent, *sync_config, sync_log);
      !s.ok()) {
    return s;
  }
  sync::metrics::RegisterMetrics(*mgr.GetMetricsRegistry());
  on_failure.Dismiss();
  return CloseFunc([stream, agent, end_closer] {
    stream->Close();
    agent->Close();
    end_closer();
  });
}

platform::Result<CloseFunc> RunHealthExtension(const platform::Context& ctx,
                                               const SetupOptions& opts) {
  namespace health = pkg::cluster_health_extension;
  namespace kc = extensions::pkg::kubernetes::client;
  const auto& ext = opts.config.extension_config;
  const auto& health_cfg = opts.config.health_config;
  // A ticker takes no other period.
  if (health_cfg->run_interval <= std::chrono::nanoseconds::zero()) {
    return Status::Error("run-interval must be greater than zero");
  }
  if (!ext->pelagon_config) return Status::Error("extension Pelagon config is empty");
  auto dynamic = platform::kube::NewClient(opts.rest_config);
  if (!dynamic.ok()) return Status::Wrap("failed to create dynamic client, ", dynamic.status());
  auto discovery = std::make_shared<platform::kube::DiscoveryClient>(*dynamic);
  auto stream = opts.EventStream(ctx, kHealthStream);
  if (!stream.ok()) return Status::Wrap("failed to create event stream, ", stream.status());
  std::shared_ptr<pkg::event::stream::Stream> str = std::move(*stream);
  auto close = [str] { str->Close(); };
  CloseStack on_failure;
  on_failure.Push(close);
  auto conns = std::make_shared<health::sink::Connections>(
      health::sink::Connections{opts.manager->GetClient(), str});
  auto md = opts.cluster_metadata
                ? opts.cluster_metadata()
                : efc::clustermetadata::DiscoverClusterMetadata(ctx, &opts.rest_config);
  if (!md.error.ok()) return Status::Wrap("failed to get cluster metadata, ", md.error);
  platform::log_::Logger log = ext->log.Logger().WithField("component", "cluster-health");
  const platform::log_::KVLogger klog =
      platform::log_::ProcessKVLogger().WithValues("component", "cluster-health");
  auto k8s = kc::NewK8SClient(ctx, &opts.rest_config, klog);
  if (!k8s.ok()) return Status::Wrap("failed to create k8s client, ", k8s.status());
  auto vendor = pkg::updater_agent::cloudprovider::NewVendor(
      opts.config.updater_config->cloud_provider_config, opts.rest_config, klog);
  if (!vendor.ok()) return Status::Wrap("failed to identify cloud provider, ", vendor.status());
  std::shared_ptr<health::orchestrator::Orchestrator> orc = health::orchestrator::NewOrchestrator(
      ctx, log, health_cfg->run_interval, (*k8s)->DynamicClient(), *dynamic, discovery, health_cfg,
      (*vendor)->ID(), md.metadata->cluster_type, conns, opts.detach_ctx,
      health_cfg->enable_workload, false);
  log.Infof("Created new orchestrator {runInterval:%llds enableWorkload:%s}",
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::seconds>(health_cfg->run_interval).count()),
            health_cfg->enable_workload ? "true" : "false");
  // Leader-only; Run ends with the manager, so a failing runnable elsewhere
  // still lets the process exit.
  auto runnable = platform::manager::TaskRunnableFunc(
      [orc](const platform::Context& c) { return orc->Serve(c); });
  if (auto s = opts.manager->Add(runnable); !s.ok()) return s;
  on_failure.Dismiss();
  return CloseFunc(close);
}

platform::Result<CloseFunc> SetupRunnables(const platform::Context& ctx, const SetupOptions& opts) {
  return internal_setup::SetupRunnablesWith(ctx, opts, internal_setup::UpdaterRunnables);
}

namespace internal_setup {

std::vector<UpdaterEntry> UpdaterRunnables(const platform::Context& ctx, const SetupOptions& opts,
                                           std::shared_ptr<efc::pelagon::GrpcClientConn> conn,
                                           std::shared_ptr<pkg::event::stream::Stream> stream) {
  namespace updater = pkg::updater_agent;
  std::shared_ptr<efc::config::ClientContext> cc =
      efc::config::NewContextBuilder(opts.config.extension_config, opts.rest_config).Build();
  auto agent_ctx = updater::config::NewContext(opts.config.updater_config, cc);
  auto& mgr = *opts.manager;
  auto up = [](auto r) -> Result<std::shared_ptr<platform::manager::Runnable>> {
    if (!r.ok()) return r.status();
    return std::shared_ptr<platform::manager::Runnable>(*r);
  };
  std::vector<UpdaterEntry> table = {
      {"agent handler",
       [=, &mgr, &opts] {
         return up(updater::runnable::agent::NewHandler(
             ctx, mgr, opts.detach_ctx_cancel, opts.config.updater_config->cloud_provider_config,
             opts.cluster_uid, stream, opts.config.extension_config->log.Logger()));
       }},
      {"feature flag handler",
       [=, &mgr, &opts] {
         return up(updater::runnable::featureflag::NewRefreshHandler(mgr, conn, opts.detach_ctx,
                                                                     agent_ctx, opts.rest_config));
       }},
      {"token refresh handler",
       [=, &mgr, &opts] {
         return up(
             updater::runnable::token::NewRefreshHandler(mgr, conn, opts.detach_ctx, agent_ctx));
       }},
  };
  if (std::getenv("POLICY_EXTENSION_ENABLED") != nullptr) {
    table.push_back({"extension handler", [=, &mgr, &opts] {
                       return up(updater::runnable::extension::NewHandler(mgr, opts.detach_ctx,
                                                                          agent_ctx->Log()));
                     }});
  }
  table.push_back({"sarvo package sync handler", [=, &mgr, &opts] {
                     return up(updater::runnable::sarvopackage::NewHandler(mgr, opts.detach_ctx,
                                                                           agent_ctx->Log()));
                   }});
  return table;
}

Result<CloseFunc> SetupRunnablesWith(const platform::Context& ctx, const SetupOptions& opts,
                                     const UpdaterTable& table) {
  auto conn = opts.GrpcConn(ctx);
  if (!conn.ok()) return Status::Wrap("error getting gRPC connection, ", conn.status());
  CloseStack on_failure;
  on_failure.Push([c = *conn] { c->Close().IgnoreError(); });  // nothing is left to undo
  auto stream = opts.EventStream(ctx, kAgentHandlerStream);
  if (!stream.ok()) return Status::Wrap("error creating event stream, ", stream.status());
  std::shared_ptr<pkg::event::stream::Stream> events = std::move(*stream);
  on_failure.Push([events] { events->Close(); });
  std::vector<std::pair<std::string, std::shared_ptr<platform::manager::Runnable>>> made;
  for (auto& entry : table(ctx, opts, *conn, events)) {
    auto r = entry.make();
    if (!r.ok()) return Status::Wrap("error creating " + entry.name + ", ", r.status());
    made.emplace_back(entry.name, *r);
  }
  for (auto& [name, r] : made) {
    if (Status err = opts.manager->Add(r); !err.ok()) {
      return Status::WithCause("error adding " + name + " to manager", err);
    }
  }
  on_failure.Dismiss();
  return CloseFunc([events, c = *conn] {
    events->Close();
    c->Close().IgnoreError();  // the process is ending
  });
}

}  // namespace internal_setup

}  // namespace agent::cmd::agent
