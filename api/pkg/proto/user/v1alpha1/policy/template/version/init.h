#ifndef API_PKG_PROTO_USER_V1ALPHA1_POLICY_TEMPLATE_VERSION_INIT_H_
#define API_PKG_PROTO_USER_V1ALPHA1_POLICY_TEMPLATE_VERSION_INIT_H_

// Initialisation of the policy template version package: its routes and query filters
// compiled, and its two schema files built into the generated pool (which
// also links them into the program). main runs it at start.

namespace api::pkg::proto::user::v1alpha1::policy::template_::version {

// Runs once; later calls do nothing.
void Init();

}  // namespace api::pkg::proto::user::v1alpha1::policy::template_::version

#endif  // API_PKG_PROTO_USER_V1ALPHA1_POLICY_TEMPLATE_VERSION_INIT_H_
