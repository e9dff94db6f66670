/*
 * Translates between platform calls and gRPC in both directions. On the way out,
 * BoundClientContext sets the deadline, checks the metadata, copies it and registers for
 * cancellation, in that order, and stops at the check if it fails. On the way back, FromGrpc hangs
 * an RpcStatus on the error, and CodeOf looks for that detail instead of parsing the text.
 */
#include "platform/rpc/call.h"

#include <chrono>

#include "platform/strings/strings.h"

namespace platform::rpc {

const Status& EndOfStream() {
  // Carries no RpcStatus, so CodeOf reports it as UNKNOWN.
  static const Status kEOF = Status::Error("EOF");
  return kEOF;
}

std::string CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      // A value outside the list keeps its number: 42 gives "Code(42)".
      return "Code(" + std::to_string(static_cast<int>(code)) + ")";
  }
}

Status FromGrpc(const grpc::Status& s) {
  if (s.ok()) return {};
  return Status::Error(
      "rpc error: code = " + CodeName(s.error_code()) + " desc = " + s.error_message(),
      std::make_shared<const RpcStatus>(s.error_code(), s.error_message()));
}

grpc::StatusCode CodeOf(const Status& s) {
  if (s.ok()) return grpc::StatusCode::OK;
  // Finds the detail through Status::Wrap too, so adding a prefix to an error does not lose its
  // code.
  if (const auto* d = s.Find<RpcStatus>()) return d->code;
  return grpc::StatusCode::UNKNOWN;
}

BoundClientContext::BoundClientContext(const Context& ctx)
    : client_(std::make_unique<grpc::ClientContext>()) {
  if (auto deadline = ctx.Deadline()) {
    // The context's deadline is on the steady clock and gRPC is given a system-clock time, so the
    // time left is carried over: 30 s left becomes the system time now plus 30 s. A deadline
    // already past stays in the past.
    auto left = *deadline - std::chrono::steady_clock::now();
    client_->set_deadline(std::chrono::system_clock::now() +
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  const Metadata md = OutgoingMetadata(ctx);
  status_ = ValidateMetadata(md);
  if (!status_.ok()) {
    // A call started anyway ends at once instead of reaching the transport.
    client_->TryCancel();
    return;
  }
  for (const auto& [key, value] : md) {
    // HTTP/2 header names are lower case: "Authorization" goes out as "authorization".
    client_->AddMetadata(platform::strings::Lower(key), value);
  }
  // A context that ends by its deadline is left to gRPC's own deadline, so
  // the call reports DEADLINE_EXCEEDED rather than CANCELLED.
  grpc::ClientContext* raw = client_.get();
  on_done_ = ctx.OnDone([raw, ctx] {
    if (!ctx.Err().Is(DeadlineExceeded())) raw->TryCancel();
  });
}

}  // namespace platform::rpc
