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
  platform::log_::Logger log = Config.ExtensionConfig->Log.Logger()
                                   .WithField("component", component)
                                   .WithField("sub-component", "event-stream");
  auto stream = pkg::event::stream::NewEventStream(ctx, std::move(log), *reader, *pelagon, *auth,
                                                   *Config.ExtensionConfig->PelagonConfig,
                                                   std::move(streamOpts));
  if (!stream.ok()) return Status::Wrap("error creating event stream, ", stream.status());
  return std::move(*stream);
}

namespace kind = pkg::intent_agent::kind;

namespace {

// Changes of applied objects on their way to the intent reconciler.
constexpr size_t kEventBufferSize = 1024;

}  // namespace

platform::Status setupIntentAgent(const platform::Context&, SetupOptions& opts) {
  platform::manager::Manager& mgr = *opts.Manager;
  const platform::log_::KVLogger root = mgr.GetLogger().WithName("controller");

  auto events =
      std::make_shared<platform::Channel<platform::manager::GenericEvent>>(kEventBufferSize);
  auto keeper =
      kind::NewKeeper(std::make_shared<platform::Channel<platform::manager::GenericEvent>>(
          kind::kCrdEventsCapacity));

  auto registrar = opts.WatchManager->NewRegistrar("discovery-controller", events);
  if (!registrar.ok()) {
    setupLog().Error(registrar.status(), "create registrar");
    return platform::Status::Wrap("creating registrar: ", registrar.status());
  }

  auto discovery = std::make_shared<controllers::DiscoveryReconciler>();
  discovery->Client = mgr.GetClient();
  discovery->Log = root.WithName("discovery");
  discovery->Scheme = mgr.GetScheme();
  discovery->Watcher = controllers::RegistrarWatcher(*registrar);
  discovery->Keeper = keeper;
  if (auto s = discovery->SetupWithManager(mgr); !s.ok()) {
    setupLog().Error(s, "create", "controller", "discovery");
    return platform::Status::Wrap("creating discovery controller: ", s);
  }

  // One watch of the stack configuration answers every refresh of the
  // cluster UID; each reads directly until the watch has listed.
  auto cluster_uid = pkg::intent_agent::common::WatchClusterUID(mgr);
  if (!cluster_uid.ok()) {
    setupLog().Error(cluster_uid.status(), "create", "component", "stack-config-cache");
    return platform::Status::Wrap("watching the stack configuration: ", cluster_uid.status());
  }

  auto detach = std::make_shared<controllers::DetachConfigReconciler>();
  detach->Client = mgr.GetClient();
  detach->Log = root.WithName("detachconfig");
  detach->Scheme = mgr.GetScheme();
  detach->ClusterUID = opts.ClusterUID;
  detach->CleanupFuncs = {controllers::DecoupleManagedSecret};
  detach->DetachLock = opts.DetachLock;
  detach->UpdateClusterUIDFunc = *cluster_uid;
  if (auto s = detach->SetupWithManager(mgr); !s.ok()) {
    setupLog().Error(s, "create", "controller", "detachconfig");
    return platform::Status::Wrap("failed to create detachconfig controller, ", s);
  }

  auto intent = std::make_shared<controllers::IntentReconciler>();
  intent->Client = mgr.GetClient();
  intent->IntentStatusWriter = opts.IntentStatusWriter;
  intent->Log = root.WithName("intent");
  intent->Scheme = mgr.GetScheme();
  intent->Events = events;
  intent->Keeper = keeper;
  intent->ClusterUID = opts.ClusterUID;
  intent->DetachLock = opts.DetachLock;
  intent->UpdateClusterUIDFunc = *cluster_uid;
  if (auto s = intent->SetupWithManager(mgr); !s.ok()) {
    setupLog().Error(s, "create", "controller", "intent");
    return platform::Status::Wrap("failed to create intent controller, ", s);
  }

  auto secrets = std::make_shared<controllers::ManagedSecretReconciler>();
  secrets->Client = mgr.GetClient();
  secrets->IntentStatusWriter = opts.IntentStatusWriter;
  secrets->Log = root.WithName("managed-secret");
  secrets->Scheme = mgr.GetScheme();
  secrets->ClusterUID = opts.ClusterUID;
  secrets->DetachLock = opts.DetachLock;
  secrets->UpdateClusterUIDFunc = *cluster_uid;
  if (auto s = secrets->SetupWithManager(mgr); !s.ok()) {
    setupLog().Error(s, "create", "controller", "managed-secret");
    return platform::Status::Wrap("failed to create managed secret controller, ", s);
  }

  auto remote = std::make_shared<controllers::RemoteResourceReconciler>();
  remote->Client = mgr.GetClient();
  remote->IntentStatusWriter = opts.IntentStatusWriter;
  remote->Log = root.WithName("remote-resource");
  remote->Scheme = mgr.GetScheme();
  remote->DetachLock = opts.DetachLock;
  remote->ClientSet = opts.KubernetesClientSet;
  if (auto s = remote->SetupWithManager(mgr); !s.ok()) {
    setupLog().Error(s, "create", "controller", "remote-resource");
    return platform::Status::Wrap("failed to create remote resource controller, ", s);
  }

  auto cleaner = std::make_shared<controllers::IntentCleaner>();
  cleaner->Client = mgr.GetClient();
  cleaner->Keeper = keeper;
  cleaner->Interval = controllers::kIntentCleanerInterval;
  cleaner->Log = mgr.GetLogger().WithName("intent-cleaner");
  cleaner->ClusterUID = opts.ClusterUID;
  cleaner->UpdateClusterUIDFunc = *cluster_uid;
  cleaner->DetachLock = opts.DetachLock;
  if (auto s = mgr.Add(cleaner); !s.ok()) {
    setupLog().Error(s, "create", "component", "intent-cleaner");
    return platform::Status::Wrap("failed to create intent cleaner, ", s);
  }

  // Sets the lock once the detach context ends, on every replica; the
  // manager owns the wait, so nothing outlives it.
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
  if (auto s = mgr.Add(setter); !s.ok()) return s;
  return {};
}

platform::Result<CloseFunc> setupSyncAgent(const platform::Context& ctx, SetupOptions& opts) {
  namespace sync = pkg::sync_agent;
  platform::manager::Manager& mgr = *opts.Manager;
  auto syncConfig = opts.Config.SyncConfig;
  // 1.
  if (auto s = syncConfig->SetClusterResources(); !s.ok()) {
    return Status::Wrap("failed to set cluster resources, ", s);
  }
  // 2. From here on every failure closes the stream.
  auto opened = opts.eventStream(ctx, "sync-agent");
  if (!opened.ok()) return Status::Wrap("error creating event stream, ", opened.status());
  std::shared_ptr<pkg::event::stream::Stream> stream = std::move(*opened);
  struct CloseOnFailure {
    std::shared_ptr<pkg::event::stream::Stream> stream;
    ~CloseOnFailure() {
      if (stream) stream->Close();
    }
  } onFailure{stream};
  // 3.
  auto cc = efc::config::NewContextBuilder(opts.Config.ExtensionConfig, opts.RestConfig).Build();
  platform::log_::Logger log = opts.Config.ExtensionConfig->Log.Logger();
  // 4-5.
  auto limits = sync::resourcelimit::NewMap(
      ctx, *cc, efc::pelagon::NewKubeClientReader(mgr.GetAPIClient()), syncConfig, log);
  if (!limits.ok()) {
    log.WithError(limits.status()).Error("unable to start resourceLimitMap");
    return limits.status();
  }
  if (auto s = mgr.Add(platform::manager::RunnableFunc(
          [m = *limits](const platform::Context& c) { return m->Run(c); }));
      !s.ok()) {
    return Status::Wrap("failed to add resourceLimitMaps to manager: ", s);
  }
  // 6.
  if (auto s = extensions::pkg::apis::clusters::v1alpha1::AddToScheme(*mgr.GetScheme()); !s.ok()) {
    return Status::Wrap("unable add agentCR to scheme: ", s);
  }
  if (auto s = intents::pkg::apis::intents::v1alpha1::AddToScheme(*mgr.GetScheme()); !s.ok()) {
    return Status::Wrap("unable add APIs to scheme: ", s);
  }
  // 7.
  platform::log_::Logger syncLog = log.WithField("component", "sync-agent");
  auto made = sync::agent::Agent::New(ctx, syncLog, syncConfig, mgr.GetConfig(), mgr.GetClient(),
                                      mgr.GetEventRecorderFor("sync-agent"), stream);
  if (!made.ok()) return Status::Wrap("could not create agent: ", made.status());
  std::shared_ptr<sync::agent::Agent> agent = *made;
  // 8. Closes the agent when the detach context ends; the close function
  // below ends the wait otherwise.
  auto [closerCtx, stopCloser] = platform::WithCancel(opts.DetachCtx);
  auto closer =
      std::make_shared<std::thread>([detach = opts.DetachCtx, closerCtx = closerCtx, agent] {
        closerCtx.Wait();
        if (detach.Done()) agent->Close();
      });
  struct StopCloser {
    platform::CancelFunc stop;
    std::shared_ptr<std::thread> t;
    void operator()() {
      if (!t) return;
      stop();
      if (t->joinable()) t->join();
      t.reset();
    }
  };
  auto endCloser = std::make_shared<StopCloser>(StopCloser{stopCloser, closer});
  struct EndOnFailure {
    std::shared_ptr<StopCloser> end;
    bool armed = true;
    ~EndOnFailure() {
      if (armed) (*end)();
    }
  } endOnFailure{endCloser};
  // 9.
  auto controller = mgr.NewController("sync-agent", agent);
  if (!controller.ok()) return controller.status();
  syncLog.Info("watching SyncConfiguration");
  if (auto s =
          (*controller)
              ->Watch(platform::manager::Kind(
                  mgr.GetCache(), intents::pkg::apis::intents::v1alpha1::Kind("SyncConfiguration"),
                  platform::manager::EnqueueRequestForObject()));
      !s.ok()) {
    return s;
  }
  // 10.
  if (auto s = mgr.Add(platform::manager::RunnableFunc(
          [detach = opts.DetachCtx, agent, stream, syncLog](const platform::Context& c) {
            return RunSyncLoop(
                c, detach, agent, [stream] { stream->Close(); }, syncLog);
          }));
      !s.ok()) {
    syncLog.WithError(s).Error("err while adding agent to manager");
    return Status::Wrap("adding agent to manager: ", s);
  }
  // 11-12.
  auto counter = sync::resourcelimit::NewResCountObserver(
      ctx, syncLog, opts.RestConfig, *limits, agent,
      std::chrono::duration_cast<platform::backoff::Duration>(syncConfig->ResCountInterval),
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
  // 13.
  sync::metrics::RegisterMetrics(*mgr.GetMetricsRegistry());
  // 14.
  onFailure.stream.reset();
  endOnFailure.armed = false;
  return CloseFunc([stream, agent, endCloser] {
    stream->Close();
    agent->Close();
    (*endCloser)();
  });
}

platform::Result<CloseFunc> runHealthExtension(const platform::Context& ctx, SetupOptions& opts) {
  namespace health = pkg::cluster_health_extension;
  namespace kc = extensions::pkg::kubernetes::client;
  const auto& ext = opts.Config.ExtensionConfig;
  const auto& healthCfg = opts.Config.HealthConfig;
  // A ticker takes no other period.
  if (healthCfg->RunInterval <= std::chrono::nanoseconds::zero()) {
    return Status::Error("run-interval must be greater than zero");
  }
  if (!ext->PelagonConfig) return Status::Error("extension Pelagon config is empty");
  auto dynamic = platform::kube::NewClient(opts.RestConfig);
  if (!dynamic.ok()) return Status::Wrap("failed to create dynamic client, ", dynamic.status());
  auto discovery = std::make_shared<platform::kube::DiscoveryClient>(*dynamic);
  auto stream = opts.eventStream(ctx, "cluster-health");
  if (!stream.ok()) return Status::Wrap("failed to create event stream, ", stream.status());
  std::shared_ptr<pkg::event::stream::Stream> str = std::move(*stream);
  auto close = [str] { str->Close(); };
  auto conns = std::make_shared<health::sink::Connections>(
      health::sink::Connections{opts.Manager->GetClient(), str});
  auto md = efc::clustermetadata::DiscoverClusterMetadata(ctx, &opts.RestConfig);
  if (!md.error.ok()) {
    close();
    return Status::Wrap("failed to get cluster metadata, ", md.error);
  }
  // Shared by every component: the discovered type replaces the option's.
  ext->ClusterType = md.metadata->ClusterType;
  platform::log_::Logger log = ext->Log.Logger().WithField("component", "cluster-health");
  const platform::log_::KVLogger klog =
      platform::log_::ProcessKVLogger().WithValues("component", "cluster-health");
  auto k8s = kc::NewK8SClient(ctx, &opts.RestConfig, klog);
  if (!k8s.ok()) {
    close();
    return Status::Wrap("failed to create k8s client, ", k8s.status());
  }
  auto vendor = pkg::updater_agent::cloudprovider::NewVendor(
      opts.Config.UpdaterConfig->CloudProviderConfig, opts.RestConfig, klog);
  if (!vendor.ok()) {
    close();
    return Status::Wrap("failed to identify cloud provider, ", vendor.status());
  }
  std::shared_ptr<health::orchestrator::Orchestrator> orc = health::orchestrator::NewOrchestrator(
      ctx, log, healthCfg->RunInterval, (*k8s)->DynamicClient(), *dynamic, discovery, healthCfg,
      (*vendor)->ID(), conns, opts.DetachCtx, healthCfg->EnableWorkload, false);
  log.Infof("Created new orchestrator {runInterval:%llds enableWorkload:%s}",
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::seconds>(healthCfg->RunInterval).count()),
            healthCfg->EnableWorkload ? "true" : "false");
  // Leader-only; Run ends with the manager, so a failing runnable elsewhere
  // still lets the process exit.
  auto runnable = platform::manager::RunnableFunc([orc](const platform::Context& c) {
    orc->Run(c);
    return Status();
  });
  if (auto s = opts.Manager->Add(runnable); !s.ok()) {
    close();
    return s;
  }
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
             opts.ClusterUID, stream, opts.Config.ExtensionConfig->Log.Logger()));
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
  std::vector<std::pair<std::string, std::shared_ptr<platform::manager::Runnable>>> made;
  for (auto& entry : table(ctx, opts, *conn, events)) {
    auto r = entry.make();
    if (!r.ok()) {
      close();
      return Status::Wrap("error creating " + entry.name + ", ", r.status());
    }
    made.emplace_back(entry.name, *r);
  }
  for (auto& [name, r] : made) {
    if (Status err = opts.Manager->Add(r); !err.ok()) {
      close();
      return Status::WithCause("error adding " + name + " to manager", err);
    }
  }
  return close;
}

}  // namespace internal_setup

}  // namespace agent::cmd::agent
