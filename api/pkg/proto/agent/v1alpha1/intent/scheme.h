#ifndef API_PKG_PROTO_AGENT_V1ALPHA1_INTENT_SCHEME_H_
#define API_PKG_PROTO_AGENT_V1ALPHA1_INTENT_SCHEME_H_

// Registration of the Intent object view in a type scheme.

#include <vector>

#include "platform/manager/scheme.h"
#include "platform/status/status.h"

namespace api::pkg::proto::agent::v1alpha1::intent {

// Registers the Intent message's object view under its group, version and kind.
platform::Status AddToScheme(platform::manager::Scheme& scheme);

// The registration functions of this package, in order.
const std::vector<platform::manager::SchemeFunc>& SchemeBuilder();

}  // namespace api::pkg::proto::agent::v1alpha1::intent

#endif  // API_PKG_PROTO_AGENT_V1ALPHA1_INTENT_SCHEME_H_
