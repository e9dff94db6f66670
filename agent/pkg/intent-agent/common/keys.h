#ifndef AGENT_PKG_INTENT_AGENT_COMMON_KEYS_H_
#define AGENT_PKG_INTENT_AGENT_COMMON_KEYS_H_

// The annotation and label keys the intent agent puts on what it applies.

#include <string>

#include "platform/deployment/deployment.h"

namespace agent::pkg::intent_agent::common {

// The intent an object was applied for.
inline constexpr char kIntentIDAnnotation[] = "IntentID";
// The cluster UID at the time of the write.
inline constexpr char kClusterUIDAnnotation[] = "cluster-uid";

// The label of every managed Secret, and its value.
inline std::string CrdTypeLabel() {
  return std::string(platform::deployment::kProductAPIDomain) + "/crd-type";
}
inline constexpr char kManagedSecretCrdType[] = "qalm-managed";

}  // namespace agent::pkg::intent_agent::common

#endif  // AGENT_PKG_INTENT_AGENT_COMMON_KEYS_H_
