#ifndef API_PKG_PROTO_AGENT_V1ALPHA1_INTENT_ROUTES_H_
#define API_PKG_PROTO_AGENT_V1ALPHA1_INTENT_ROUTES_H_

// The HTTP route of the intent service's binding, for an HTTP gateway. No
// gateway is mounted in the agent; the pattern is compiled once, by Init,
// and kept.

#include "platform/httprule/pattern.h"

namespace api::pkg::proto::agent::v1alpha1::intent {

// Compiles the package's route; main runs it at start, later calls do
// nothing. A route that does not compile ends the process.
void Init();

// PATCH "/v1alpha1/intents/{full_name.name}". Init must have run.
const platform::httprule::Pattern& PatchRoute();

}  // namespace api::pkg::proto::agent::v1alpha1::intent

#endif  // API_PKG_PROTO_AGENT_V1ALPHA1_INTENT_ROUTES_H_
