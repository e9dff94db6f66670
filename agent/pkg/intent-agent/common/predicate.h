#ifndef AGENT_PKG_INTENT_AGENT_COMMON_PREDICATE_H_
#define AGENT_PKG_INTENT_AGENT_COMMON_PREDICATE_H_

// The intent-type predicate by which the intent controllers split the
// intents among themselves.

#include <string>
#include <vector>

#include "platform/manager/predicate.h"

namespace agent::pkg::intent_agent::common {

// Intent types with reconcilers of their own.
inline constexpr char kRemoteResourceActionType[] = "RemoteResourceAction";
inline constexpr char kManagedSecretType[] = "ManagedSecret";
inline constexpr char kDetachConfigType[] = "DetachConfig";

// The same answer for every kind of event (updates: the new object): an
// object that is not an intent is dropped; an intent whose type is exactly
// one of `types` gets `allow`, any other intent the opposite.
platform::manager::Predicate IntentPredicate(std::vector<std::string> types, bool allow);

}  // namespace agent::pkg::intent_agent::common

#endif  // AGENT_PKG_INTENT_AGENT_COMMON_PREDICATE_H_
