#include "agent/cmd/agent/setup.h"

#include "agent/cmd/agent/run.h"
#include "agent/pkg/intent-agent/common/cluster_uid.h"
#include "agent/pkg/intent-agent/controllers/decouple_managed_secret.h"
#include "agent/pkg/intent-agent/controllers/detachconfig_controller.h"
#include "agent/pkg/intent-agent/controllers/discovery_controller.h"
#include "agent/pkg/intent-agent/controllers/intent_cleaner.h"
#include "agent/pkg/intent-agent/controllers/intent_controller.h"
#include "agent/pkg/intent-agent/controllers/remote_resource_controller.h"
#include "agent/pkg/intent-agent/kind/keeper.h"

// Each sub-agent is wired here when its package lands; until then its step
// registers nothing and closes nothing, so start-up keeps its order.

namespace agent::cmd::agent {

namespace controllers = pkg::intent_agent::controllers;
namespace kind = pkg::intent_agent::kind;

namespace {

// Changes of applied objects on their way to the intent reconciler.
constexpr size_t kEventBufferSize = 1024;

}  // namespace

platform::Status setupIntentAgent(const platform::Context&, SetupOptions& opts) {
  platform::manager::Manager& mgr = *opts.Manager;
  const platform::manager::Logger root = mgr.GetLogger().WithName("controller");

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

  auto intent = std::make_shared<controllers::IntentReconciler>();
  intent->Client = mgr.GetClient();
  intent->IntentStatusWriter = opts.IntentStatusWriter;
  intent->Log = root.WithName("intent");
  intent->Scheme = mgr.GetScheme();
  intent->Events = events;
  intent->Keeper = keeper;
  intent->ClusterUID = opts.ClusterUID;
  intent->DetachLock = opts.detachLock;
  intent->UpdateClusterUIDFunc = pkg::intent_agent::common::GetLatestClusterUID;
  if (auto s = intent->SetupWithManager(mgr); !s.ok()) {
    setupLog().Error(s, "create", "controller", "intent");
    return platform::Status::Wrap("failed to create intent controller, ", s);
  }

  // The managed-secret reconciler ("managed-secret", "failed to create
  // managed secret controller, ") is registered here once its package lands.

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

  auto cleaner = std::make_shared<controllers::IntentCleaner>();
  cleaner->Client = mgr.GetClient();
  cleaner->Keeper = keeper;
  cleaner->Interval = controllers::kIntentCleanerInterval;
  cleaner->Log = mgr.GetLogger().WithName("intent-cleaner");
  cleaner->ClusterUID = opts.ClusterUID;
  cleaner->UpdateClusterUIDFunc = pkg::intent_agent::common::GetLatestClusterUID;
  cleaner->DetachLock = opts.detachLock;
  if (auto s = mgr.Add(cleaner); !s.ok()) {
    setupLog().Error(s, "create", "component", "intent-cleaner");
    return platform::Status::Wrap("failed to create intent cleaner, ", s);
  }

  // Sets the lock once the detach context ends, on every replica; the
  // manager owns the wait, so nothing outlives it.
  auto lock = opts.detachLock;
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
