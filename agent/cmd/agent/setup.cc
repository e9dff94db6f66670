#include "agent/cmd/agent/setup.h"

#include "agent/cmd/agent/run.h"
#include "agent/pkg/intent-agent/common/cluster_uid.h"
#include "agent/pkg/intent-agent/controllers/decouple_managed_secret.h"
#include "agent/pkg/intent-agent/controllers/detachconfig_controller.h"
#include "agent/pkg/intent-agent/controllers/remote_resource_controller.h"
#include "extension-framework/pkg/config/client_context.h"
#include "extension-framework/pkg/pelagon/kube_client_reader.h"

// Each sub-agent is wired here when its package lands; until then its step
// registers nothing and closes nothing, so start-up keeps its order.

namespace agent::cmd::agent {

namespace efc = extension_framework::pkg;
using platform::Result;
using platform::Status;

Result<std::shared_ptr<efc::pelagon::GrpcClientConn>> SetupOptions::grpcConn(
    const platform::Context& ctx) const {
  // The manager's configuration is the one its clients use; before the
  // manager exists (tests) the entry's configuration stands in.
  const platform::kube::ClientConfig& rest = Manager != nullptr ? Manager->GetConfig() : RestConfig;
  auto cc = efc::config::NewContextBuilder(config.ExtensionConfig, rest).Build();
  auto pelagon = cc->PelagonContext();
  if (!pelagon.ok()) return Status::Wrap("error getting QALM context, ", pelagon.status());
  auto conn = (*pelagon)->GetConnection(ctx);
  if (!conn.ok()) return Status::Wrap("error getting gRPC connection, ", conn.status());
  return *conn;
}

Result<std::unique_ptr<pkg::event::stream::Stream>> SetupOptions::eventStream(
    const platform::Context& ctx, const std::string& component,
    pkg::event::stream::StreamOptions streamOpts) const {
  auto cc = efc::config::NewContextBuilder(config.ExtensionConfig, RestConfig).Build();
  auto auth = cc->AuthContext();
  if (!auth.ok()) return Status::Wrap("error getting auth context, ", auth.status());
  // Reads the access secret again at every stream open.
  auto reader = efc::pelagon::KubeReaderFromConfig(RestConfig);
  if (!reader.ok())
    return Status::Wrap("creating client for authentication keys: ", reader.status());
  auto pelagon = cc->PelagonContext();
  if (!pelagon.ok()) return Status::Wrap("error getting QALM context, ", pelagon.status());
  platform::log_::Logger log = config.ExtensionConfig->Log.Logger()
                                   .WithField("component", component)
                                   .WithField("sub-component", "event-stream");
  auto stream = pkg::event::stream::NewEventStream(ctx, std::move(log), *reader, *pelagon, *auth,
                                                   *config.ExtensionConfig->PelagonConfig,
                                                   std::move(streamOpts));
  if (!stream.ok()) return Status::Wrap("error creating event stream, ", stream.status());
  return std::move(*stream);
}

namespace controllers = pkg::intent_agent::controllers;

platform::Status setupIntentAgent(const platform::Context&, SetupOptions& opts) {
  platform::manager::Manager& mgr = *opts.Manager;
  const platform::manager::Logger root = mgr.GetLogger().WithName("controller");

  // The event channel, the kind keeper, the registrar and the discovery
  // controller come first once their package lands.

  auto detach = std::make_shared<controllers::DetachConfigReconciler>();
  detach->Client = mgr.GetClient();
  detach->Log = root.WithName("detachconfig");
  detach->Scheme = mgr.GetScheme();
  detach->ClusterUID = opts.ClusterUID;
  detach->CleanupFuncs = {controllers::DecoupleManagedSecret};
  detach->DetachLock = opts.detachLock;
  detach->UpdateClusterUIDFunc = pkg::intent_agent::common::GetLatestClusterUID;
  if (auto s = detach->SetupWithManager(mgr); !s.ok()) {
    setupLog().Error(s, "create", "controller", "detachconfig");
    return platform::Status::Wrap("failed to create detachconfig controller, ", s);
  }

  // The intent and managed-secret reconcilers are registered here once
  // their package lands.

  auto remote = std::make_shared<controllers::RemoteResourceReconciler>();
  remote->Client = mgr.GetClient();
  remote->IntentStatusWriter = opts.IntentStatusWriter;
  remote->Log = root.WithName("remote-resource");
  remote->Scheme = mgr.GetScheme();
  remote->DetachLock = opts.detachLock;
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

platform::Result<CloseFunc> runHealthExtension(const platform::Context&, SetupOptions&) {
  return CloseFunc([] {});
}

platform::Result<CloseFunc> setupRunnables(const platform::Context&, SetupOptions&) {
  return CloseFunc([] {});
}

}  // namespace agent::cmd::agent
