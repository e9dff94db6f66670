#ifndef API_PKG_PROTO_USER_V1ALPHA1_CLUSTER_NAMESPACE_INIT_H_
#define API_PKG_PROTO_USER_V1ALPHA1_CLUSTER_NAMESPACE_INIT_H_

// Initialisation of the namespace package: its routes and query filters
// compiled, and its four schema files built into the generated pool (which
// also links them into the program). main runs it at start.

namespace api::pkg::proto::user::v1alpha1::cluster::namespace_ {

// Runs once; later calls do nothing.
void Init();

}  // namespace api::pkg::proto::user::v1alpha1::cluster::namespace_

#endif  // API_PKG_PROTO_USER_V1ALPHA1_CLUSTER_NAMESPACE_INIT_H_
