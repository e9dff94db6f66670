#ifndef AGENT_PKG_INTENT_AGENT_CONTROLLERS_DEPENDENCIES_H_
#define AGENT_PKG_INTENT_AGENT_CONTROLLERS_DEPENDENCIES_H_

// What the intent agent's reconcilers are built from. Start-up fills one
// value and hands it to every reconciler's constructor; each takes the
// members it uses and leaves the others.

#include <memory>
#include <string>

#include "agent/pkg/intent-agent/cache/intent_reader.h"
#include "agent/pkg/intent-agent/client/intent_client.h"
#include "agent/pkg/intent-agent/common/cluster_uid.h"
#include "agent/pkg/intent-agent/common/detach_lock.h"
#include "agent/pkg/intent-agent/kind/keeper.h"
#include "platform/log/kv.h"
#include "platform/manager/client.h"

namespace agent::pkg::intent_agent::controllers {

// The shared dependencies; a default value (nothing set) suits the
// reconcilers' pure steps in tests.
struct Dependencies {
  // Reads cluster objects through the manager's cache; writes go to the API
  // server.
  std::shared_ptr<platform::manager::Client> client{};
  // Reads intents from the control-plane informer cache.
  std::shared_ptr<cache::IntentReader> intents{};
  // The parent of each reconciler's logger; each names its own under it.
  platform::log_::KVLogger log{};
  // Sends intent statuses to the control plane.
  std::shared_ptr<client::IntentStatusWriter> intent_status_writer{};
  // The CRD index and the kinds intents applied.
  std::shared_ptr<kind::Keeper> keeper{};
  // This cluster's UID at start; each reconciler keeps its own copy current
  // through update_cluster_uid.
  std::string cluster_uid{};
  // Null: the detach steps are skipped.
  std::shared_ptr<common::DetachLock> detach_lock{};
  // Empty: the UID is not refreshed.
  common::UpdateClusterMetadataFunc update_cluster_uid{};
};

}  // namespace agent::pkg::intent_agent::controllers

#endif  // AGENT_PKG_INTENT_AGENT_CONTROLLERS_DEPENDENCIES_H_
