#ifndef AGENT_PKG_INTENT_AGENT_CONTROLLERS_TESTING_INTENT_AGENT_H_
#define AGENT_PKG_INTENT_AGENT_CONTROLLERS_TESTING_INTENT_AGENT_H_

// The intent agent as start-up wires it (watch manager, registrar,
// discovery, intent reconciler) over a test environment, for the intent
// tests and benchmark.

#include <chrono>
#include <memory>
#include <string>

#include "agent/pkg/intent-agent/common/detach_lock.h"
#include "agent/pkg/intent-agent/controllers/intent_controller.h"
#include "agent/pkg/intent-agent/controllers/testing/env.h"
#include "agent/pkg/intent-agent/kind/keeper.h"
#include "platform/manager/watch_manager.h"

namespace agent::pkg::intent_agent::controllers::testing {

struct IntentAgent {
  IntentEnv env;
  std::shared_ptr<platform::manager::WatchManager> watches;
  std::shared_ptr<platform::manager::Registrar> registrar;
  std::shared_ptr<kind::Keeper> keeper = kind::NewKeeper();
  std::shared_ptr<IntentReconciler> intent;

  // Builds everything (nothing runs until env.Start): cluster UID `uid`,
  // DetachConfigs without namespace go to `ns`, CRD requeues after 300 ms,
  // cache reads wait at most `cache_wait`. `qps` as IntentEnv::Init.
  platform::Status Init(const std::string& kubeconfig, const std::string& uid,
                        const std::string& ns, std::shared_ptr<common::DetachLock> lock,
                        double qps = 0, std::chrono::milliseconds cache_wait = kCacheWaitBound);
};

}  // namespace agent::pkg::intent_agent::controllers::testing

#endif  // AGENT_PKG_INTENT_AGENT_CONTROLLERS_TESTING_INTENT_AGENT_H_
