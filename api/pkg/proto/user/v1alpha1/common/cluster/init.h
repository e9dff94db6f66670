#ifndef API_PKG_PROTO_USER_V1ALPHA1_COMMON_CLUSTER_INIT_H_
#define API_PKG_PROTO_USER_V1ALPHA1_COMMON_CLUSTER_INIT_H_

// Initialisation of the common cluster package: its five schema files built
// into the generated pool (which also links them into the program). The
// package has no routes; its cidr expression belongs to the validator
// runtime, which compiles it while the program starts. main runs it at
// start.

namespace api::pkg::proto::user::v1alpha1::common::cluster {

// Runs once; later calls do nothing.
void Init();

}  // namespace api::pkg::proto::user::v1alpha1::common::cluster

#endif  // API_PKG_PROTO_USER_V1ALPHA1_COMMON_CLUSTER_INIT_H_
