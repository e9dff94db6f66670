#include "agent/cmd/agent/setup.h"

#include "agent/cmd/agent/run.h"
#include "agent/pkg/intent-agent/common/cluster_uid.h"
#include "agent/pkg/intent-agent/controllers/decouple_managed_secret.h"
#include "agent/pkg/intent-agent/controllers/detachconfig_controller.h"
#include "agent/pkg/intent-agent/controllers/managedsecret_controller.h"
#include "agent/pkg/intent-agent/controllers/remote_resource_controller.h"

// Each sub-agent is wired here when its package lands; until then its step
// registers nothing and closes nothing, so start-up keeps its order.

namespace agent::cmd::agent {

namespace controllers = pkg::intent_agent::controllers;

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

platform::Result<CloseFunc> runHealthExtension(const platform::Context&, SetupOptions&) {
  return CloseFunc([] {});
}

platform::Result<CloseFunc> setupRunnables(const platform::Context&, SetupOptions&) {
  return CloseFunc([] {});
}

}  // namespace agent::cmd::agent
