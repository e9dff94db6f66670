#ifndef PLATFORM_RPC_METRICS_H_
#define PLATFORM_RPC_METRICS_H_

// The gRPC client metrics of the process, in the families gRPC clients
// conventionally export: every call of a channel built with the interceptor
// below is counted when it starts and when it ends (by its code), its
// messages both ways, and its time from start to status.
//
//   grpc_client_started_total{grpc_type,grpc_service,grpc_method}
//   grpc_client_handled_total{grpc_type,grpc_service,grpc_method,grpc_code}
//   grpc_client_msg_sent_total{grpc_type,grpc_service,grpc_method}
//   grpc_client_msg_received_total{grpc_type,grpc_service,grpc_method}
//   grpc_client_handling_seconds{grpc_type,grpc_service,grpc_method}
//
// grpc_type is "unary", "client_stream", "server_stream" or "bidi_stream";
// grpc_code the code's name ("OK", "Unavailable", "DeadlineExceeded", ...).

#include <grpcpp/support/client_interceptor.h>
#include <grpcpp/support/status.h>
#include <prometheus/counter.h>
#include <prometheus/registry.h>

#include <chrono>
#include <memory>
#include <string_view>

namespace platform::rpc {

// The counts of one call, in the families above: what the interceptor
// counts for each call, and what a caller that counts its own calls (see
// CountItself) counts with. Not thread-safe: one call's counts come from
// one thread at a time.
class ClientCallMetrics {
 public:
  // For a call of `method` ("/pkg.Service/Method") of `type`.
  ClientCallMetrics(std::string_view method, grpc::experimental::ClientRpcInfo::Type type);
  // A call started and never handled (dropped by its owner) ends as gRPC
  // ends it: cancelled.
  ~ClientCallMetrics();
  ClientCallMetrics(const ClientCallMetrics&) = delete;
  ClientCallMetrics& operator=(const ClientCallMetrics&) = delete;

  // The call started; its handling time runs from here.
  void Started();
  // One message sent, or received.
  void Sent();
  void Received();
  // The call ended with `code`.
  void Handled(grpc::StatusCode code);

 private:
  prometheus::Labels labels_;
  // Found at the first message, so that a call that sends none adds no
  // series: a lookup by labels for each message would cost a stream more
  // than the count.
  prometheus::Counter* sent_ = nullptr;
  prometheus::Counter* received_ = nullptr;
  bool started_ = false;
  bool handled_ = false;
  std::chrono::steady_clock::time_point start_;
};

// Marks the calls of `method` ("/pkg.Service/Method") as counted and logged
// by their callers, with ClientCallMetrics: the interceptors of the
// control-plane channels then leave them out. A call with any interceptor
// pays for it on every message (each write goes through the interceptors
// and back through the completion queue), which a stream writing thousands
// of messages a second feels. Thread-safe; marks stay for the process.
void CountItself(std::string_view method);
// True when `method` (may be null) is marked by CountItself.
bool CountsItself(const char* method);

// The registry of the families; a metrics endpoint serves it besides its
// own. The families are there from the first call.
std::shared_ptr<prometheus::Registry> ClientMetricsRegistry();

// An interceptor factory for a channel whose calls are to be counted.
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>
NewClientMetricsInterceptorFactory();

}  // namespace platform::rpc

#endif  // PLATFORM_RPC_METRICS_H_
