#ifndef EXTENSION_FRAMEWORK_PKG_PELAGON_INTERCEPTORS_H_
#define EXTENSION_FRAMEWORK_PKG_PELAGON_INTERCEPTORS_H_

// Client interceptors of every control-plane connection: the call logger
// (one record per finished call) and the payload logger (request and response
// bodies, redacted, only while payload logging is switched on).

#include <grpcpp/support/client_interceptor.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <functional>
#include <memory>

#include "platform/log/logger.h"

namespace extension_framework::pkg::pelagon {

// Logs "finished client unary call" / "finished client streaming call" with
// the service, method, code, duration and error; warn for Unimplemented,
// Internal, Unavailable and DataLoss, info otherwise. Leaves out the calls
// of methods that log themselves (platform::rpc::CountItself).
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewCallLoggerFactory(
    platform::log_::Logger log);

// The call logger's record of a finished call of `method`
// ("/pkg.Service/Method"), for a caller that logs its own calls.
void LogFinishedCall(const platform::log_::Logger& log, const char* method, bool unary,
                     const grpc::Status& status, std::chrono::steady_clock::duration took);

// Logs each request and response message when `enabled()` is true at the
// time of the call.
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewPayloadLoggerFactory(
    platform::log_::Logger log, std::function<bool()> enabled);

}  // namespace extension_framework::pkg::pelagon

#endif  // EXTENSION_FRAMEWORK_PKG_PELAGON_INTERCEPTORS_H_
