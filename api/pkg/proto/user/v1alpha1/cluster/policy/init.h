#ifndef API_PKG_PROTO_USER_V1ALPHA1_CLUSTER_POLICY_INIT_H_
#define API_PKG_PROTO_USER_V1ALPHA1_CLUSTER_POLICY_INIT_H_

// Initialisation of the cluster policy package: its routes and query filters
// compiled, and its three schema files built into the generated pool (which
// also links them into the program). main runs it at start.

namespace api::pkg::proto::user::v1alpha1::cluster::policy {

// Runs once; later calls do nothing. The common policy package, whose file
// these import, must be initialised first.
void Init();

}  // namespace api::pkg::proto::user::v1alpha1::cluster::policy

#endif  // API_PKG_PROTO_USER_V1ALPHA1_CLUSTER_POLICY_INIT_H_
