#ifndef API_PKG_PROTO_USER_V1ALPHA1_POLICY_TEMPLATE_VERSION_SCHEME_H_
#define API_PKG_PROTO_USER_V1ALPHA1_POLICY_TEMPLATE_VERSION_SCHEME_H_

// Registration of the Version object view in a type scheme.

#include <vector>

#include "platform/manager/scheme.h"
#include "platform/status/status.h"

namespace api::pkg::proto::user::v1alpha1::policy::template_::version {

// Registers the Version object view, the package's one kind, under group
// "qalm.user.v1alpha1.policy.template.version", version "v1alpha1", kind
// "Version".
platform::Status AddToScheme(platform::manager::Scheme& scheme);

// The registration functions of this package, in order.
const std::vector<platform::manager::SchemeFunc>& SchemeBuilder();

}  // namespace api::pkg::proto::user::v1alpha1::policy::template_::version

#endif  // API_PKG_PROTO_USER_V1ALPHA1_POLICY_TEMPLATE_VERSION_SCHEME_H_
