#ifndef API_PKG_PROTO_INIT_H_
#define API_PKG_PROTO_INIT_H_

// Initialisation of every API package compiled into the agent: route
// patterns and query filters compiled, user API schema files built into the
// generated pool. main runs it first, on the starting thread, so that a
// broken built-in route ends the process at once with "Pattern
// initialization failed: <error>" (status 1).

namespace api::pkg::proto {

// Initialises the agent packages, then the user API packages in import
// order. Later calls do nothing.
void InitPackages();

}  // namespace api::pkg::proto

#endif  // API_PKG_PROTO_INIT_H_
