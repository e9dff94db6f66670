#ifndef PLATFORM_RPC_CALL_H_
#define PLATFORM_RPC_CALL_H_

// Glue between call contexts and gRPC C++ calls: deadlines, cancellation and
// outgoing metadata flow from a platform::Context into a grpc::ClientContext,
// and gRPC statuses come back as platform::Status errors that keep their
// code.

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <string>

#include "platform/context/context.h"
#include "platform/rpc/metadata.h"
#include "platform/status/status.h"

namespace platform::rpc {

// The gRPC status of a failed call, found with Status::Find<RpcStatus>().
struct RpcStatus : ErrorDetail {
  RpcStatus(grpc::StatusCode c, std::string m) : code(c), message(std::move(m)) {}
  grpc::StatusCode code;
  std::string message;
};

// The end of a stream after the peer's last message: "EOF".
const Status& EndOfStream();

// The error for a failed gRPC status ("rpc error: code = <Code> desc = <message>"),
// OK for an OK status.
Status FromGrpc(const grpc::Status& s);

// The code of an error made by FromGrpc, else OK for OK and UNKNOWN otherwise.
grpc::StatusCode CodeOf(const Status& s);

// The name of a status code as Go-style text ("Unavailable", "DeadlineExceeded").
std::string CodeName(grpc::StatusCode code);

// A gRPC client context bound to a call context: the deadline and outgoing
// metadata (keys lower-cased) are copied, and the call is cancelled when the
// call context ends. Keep it alive for the whole call. Metadata that may not
// go on the wire (see ValidateMetadata) is not copied: status() holds the
// error and the call must not be started (it would end as cancelled).
class BoundClientContext {
 public:
  explicit BoundClientContext(const Context& ctx);
  BoundClientContext(const BoundClientContext&) = delete;
  BoundClientContext& operator=(const BoundClientContext&) = delete;

  grpc::ClientContext* get() { return client_.get(); }
  // OK, or why the call must not be made.
  const Status& status() const { return status_; }

 private:
  std::unique_ptr<grpc::ClientContext> client_;
  Status status_;
  // Declared last: unregistered before the client context goes away.
  DoneRegistration on_done_;
};

}  // namespace platform::rpc

#endif  // PLATFORM_RPC_CALL_H_
