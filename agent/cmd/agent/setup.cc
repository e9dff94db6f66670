#include "agent/cmd/agent/setup.h"

#include <cstdlib>

#include "agent/cmd/agent/run.h"
#include "agent/pkg/cluster-health-extension/orchestrator/orchestrator.h"
#include "agent/pkg/intent-agent/common/cluster_uid.h"
#include "agent/pkg/intent-agent/controllers/decouple_managed_secret.h"
#include "agent/pkg/intent-agent/controllers/detachconfig_controller.h"
#include "agent/pkg/intent-agent/controllers/managedsecret_controller.h"
#include "agent/pkg/intent-agent/controllers/remote_resource_controller.h"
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
#include "extensions/pkg/kubernetes/client/k8s_client.h"
#include "platform/log/kv_root.h"

// Each sub-agent is wired here when its package lands; until then its step
// registers nothing and closes nothing, so start-up keeps its order.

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

platform::Status setupIntentAgent(const platform::Context&, SetupOptions& opts) {
  platform::manager::Manager& mgr = *opts.Manager;
  const platform::log_::KVLogger root = mgr.GetLogger().WithName("controller");

  // The event channel, the kind keeper, the registrar and the discovery
  // controller come first once their package lands.

  auto detach = std::make_shared<controllers::DetachConfigReconciler>();
  detach->Client = mgr.GetClient();
  detach->Log = root.WithName("detachconfig");
  detach->Scheme = mgr.GetScheme();
  detach->ClusterUID = opts.ClusterUID;
  detach->CleanupFuncs = {controllers::DecoupleManagedSecret};
  detach->DetachLock = opts.DetachLock;
  detach->UpdateClusterUIDFunc = pkg::intent_agent::common::GetLatestClusterUID;
  if (auto s = detach->SetupWithManager(mgr); !s.ok()) {
    setupLog().Error(s, "create", "controller", "detachconfig");
    return platform::Status::Wrap("failed to create detachconfig controller, ", s);
  }

  // The intent reconciler is registered here once its package lands.

  auto secrets = std::make_shared<controllers::ManagedSecretReconciler>();
  secrets->Client = mgr.GetClient();
  secrets->IntentStatusWriter = opts.IntentStatusWriter;
  secrets->Log = root.WithName("managed-secret");
  secrets->Scheme = mgr.GetScheme();
  secrets->ClusterUID = opts.ClusterUID;
  secrets->DetachLock = opts.DetachLock;
  secrets->UpdateClusterUIDFunc = pkg::intent_agent::common::GetLatestClusterUID;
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

  // The intent cleaner, and the thread that sets the lock when the detach
  // context ends, follow.
  return {};
}

platform::Result<CloseFunc> setupSyncAgent(const platform::Context&, SetupOptions&) {
  return CloseFunc([] {});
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
