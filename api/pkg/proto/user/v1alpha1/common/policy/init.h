#ifndef API_PKG_PROTO_USER_V1ALPHA1_COMMON_POLICY_INIT_H_
#define API_PKG_PROTO_USER_V1ALPHA1_COMMON_POLICY_INIT_H_

// Initialisation of the common policy package: its schema file built into
// the generated pool (which also links it into the program). The package has
// no routes. main runs it at start.

namespace api::pkg::proto::user::v1alpha1::common::policy {

// Runs once; later calls do nothing.
void Init();

}  // namespace api::pkg::proto::user::v1alpha1::common::policy

#endif  // API_PKG_PROTO_USER_V1ALPHA1_COMMON_POLICY_INIT_H_
