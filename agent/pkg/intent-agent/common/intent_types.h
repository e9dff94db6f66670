#ifndef AGENT_PKG_INTENT_AGENT_COMMON_INTENT_TYPES_H_
#define AGENT_PKG_INTENT_AGENT_COMMON_INTENT_TYPES_H_

// Which intent controller applies which intent type. The types with a
// controller of their own are listed once, in kOwnControllers; the intent
// controller takes every other type, so its filter is derived from that
// list and no intent reaches two controllers.

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/manager/manager.h"
#include "platform/manager/predicate.h"

namespace agent::pkg::intent_agent::common {

// Intent types the agent names.
inline constexpr char kRemoteResourceActionType[] = "RemoteResourceAction";
inline constexpr char kManagedSecretType[] = "ManagedSecret";
inline constexpr char kDetachConfigType[] = "DetachConfig";

// The intent controllers' names, which are also their entries in the detach
// lock.
inline constexpr char kIntentControllerName[] = "intent-controller";
inline constexpr char kManagedSecretControllerName[] = "managed-secret-controller";
inline constexpr char kRemoteResourceControllerName[] = "remote-resource-controller";

// One intent type and the controller that applies it.
struct IntentRoute {
  std::string_view type;
  std::string_view controller;
};

// The intent types with a controller of their own. A type listed here
// reaches its controller only; the intent controller takes every type not
// listed.
inline constexpr std::array<IntentRoute, 2> kOwnControllers{{
    {kManagedSecretType, kManagedSecretControllerName},
    {kRemoteResourceActionType, kRemoteResourceControllerName},
}};

// The name of the controller that applies intents of `type` (exactly as
// written: type names are case-sensitive) under `routes`.
std::string_view ControllerOf(std::string_view type,
                              std::span<const IntentRoute> routes = kOwnControllers);

// The same answer for every kind of event (updates: the new object): an
// object that is not an intent is dropped; an intent whose type is exactly
// one of `types` gets `allow`, any other intent the opposite.
platform::manager::Predicate IntentPredicate(std::vector<std::string> types, bool allow);

// The intents `controller` applies under `routes`, as IntentPredicate: for
// the intent controller every type no route names, for a routed controller
// the types routed to it, for any other name none.
platform::manager::Predicate IntentsOf(std::string_view controller,
                                       std::span<const IntentRoute> routes = kOwnControllers);

// A controller `name` of `mgr` over `reconciler`, fed the intents of the
// manager's cache that IntentsOf(name) passes, each enqueued under its own
// key (no namespace, the intent's ID). Fails with "creating controller: "
// or "establishing upstream intents watcher: " before the cause.
platform::Result<std::shared_ptr<platform::manager::Controller>> NewIntentController(
    platform::manager::Manager& mgr, std::string_view name,
    std::shared_ptr<platform::manager::Reconciler> reconciler,
    platform::manager::ControllerOptions opts = {});

}  // namespace agent::pkg::intent_agent::common

#endif  // AGENT_PKG_INTENT_AGENT_COMMON_INTENT_TYPES_H_
