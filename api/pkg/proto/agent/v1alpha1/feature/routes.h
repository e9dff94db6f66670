#ifndef API_PKG_PROTO_AGENT_V1ALPHA1_FEATURE_ROUTES_H_
#define API_PKG_PROTO_AGENT_V1ALPHA1_FEATURE_ROUTES_H_

// The HTTP routes of the feature service's bindings, for an HTTP gateway. No
// gateway is mounted in the agent; the patterns are compiled once, by Init,
// and kept. The query-parameter filter of a route is its BoundFields().

#include "platform/httprule/pattern.h"

namespace api::pkg::proto::agent::v1alpha1::feature {

// Compiles the package's routes; main runs it at start, later calls do
// nothing. A route that does not compile ends the process.
void Init();

// GET "/v1alpha1/features/{full_name.name}". Init must have run.
const platform::httprule::Pattern& GetRoute();
// GET "/v1alpha1/features". Init must have run.
const platform::httprule::Pattern& ListRoute();

}  // namespace api::pkg::proto::agent::v1alpha1::feature

#endif  // API_PKG_PROTO_AGENT_V1ALPHA1_FEATURE_ROUTES_H_
