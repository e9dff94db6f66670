#ifndef API_PKG_PROTO_AGENT_V1ALPHA1_INTENT_ROUTES_H_
#define API_PKG_PROTO_AGENT_V1ALPHA1_INTENT_ROUTES_H_

// The HTTP route of the intent service's binding, for an HTTP gateway. No
// gateway is mounted in the agent; the pattern is compiled once and kept.

#include "platform/httprule/pattern.h"

namespace api::pkg::proto::agent::v1alpha1::intent {

// PATCH "/v1alpha1/intents/{full_name.name}".
const platform::httprule::Pattern& PatchRoute();

}  // namespace api::pkg::proto::agent::v1alpha1::intent

#endif  // API_PKG_PROTO_AGENT_V1ALPHA1_INTENT_ROUTES_H_
