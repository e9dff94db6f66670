#ifndef API_PKG_PROTO_USER_V1ALPHA1_CLUSTER_INIT_H_
#define API_PKG_PROTO_USER_V1ALPHA1_CLUSTER_INIT_H_

// Initialisation of the cluster package: its routes and query filters
// compiled, and its five schema files built into the generated pool (which
// also links them into the program). main runs it at start.

namespace api::pkg::proto::user::v1alpha1::cluster {

// Runs once; later calls do nothing. The common cluster package, whose
// files these import, must be initialised first.
void Init();

}  // namespace api::pkg::proto::user::v1alpha1::cluster

#endif  // API_PKG_PROTO_USER_V1ALPHA1_CLUSTER_INIT_H_
