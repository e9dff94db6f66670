#ifndef PLATFORM_RPC_STREAMS_H_
#define PLATFORM_RPC_STREAMS_H_

// Thin call shapes over the gRPC C++ synchronous API for our client facades:
// a unary call, a server stream read message by message, and a client stream
// written message by message. They add nothing to what passes: no retry, no
// deadline of their own, no status mapping beyond turning gRPC statuses into
// platform::Status errors.

#include <grpcpp/support/sync_stream.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/rpc/call.h"

namespace platform::rpc {

// One unary call: `invoke` calls the stub with the bound client context and a
// fresh response.
template <typename Resp>
Result<Resp> Unary(const Context& ctx,
                   const std::function<grpc::Status(grpc::ClientContext*, Resp*)>& invoke) {
  BoundClientContext client(ctx);
  if (!client.status().ok()) return client.status();
  Resp resp;
  grpc::Status s = invoke(client.get(), &resp);
  if (!s.ok()) return FromGrpc(s);
  return resp;
}

// The reading side of a server-streaming call, read by one thread.
template <typename Resp>
class ServerStream {
 public:
  using Open = std::function<std::unique_ptr<grpc::ClientReader<Resp>>(grpc::ClientContext*)>;

  ServerStream(const Context& ctx, const Open& open) : client_(ctx) {
    if (client_.status().ok()) {
      reader_ = open(client_.get());
    } else {
      end_ = client_.status();
    }
  }
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;
  ~ServerStream() {
    if (!end_.has_value()) {
      client_.get()->TryCancel();
      reader_->Finish();
    }
  }

  // The next message; EndOfStream() after the server's last one, or the
  // stream's status error. Once ended, every call returns the same result.
  Result<Resp> Recv() {
    if (end_.has_value()) return *end_;
    Resp resp;
    if (reader_->Read(&resp)) return resp;
    grpc::Status s = reader_->Finish();
    end_ = s.ok() ? EndOfStream() : FromGrpc(s);
    return *end_;
  }

  // The client context of the call (header metadata, peer, cancellation).
  grpc::ClientContext* context() { return client_.get(); }

 private:
  BoundClientContext client_;
  std::unique_ptr<grpc::ClientReader<Resp>> reader_;
  std::optional<Status> end_;
};

// The writing side of a client-streaming call, written by one thread.
template <typename Req, typename Resp>
class ClientStream {
 public:
  using Open = std::function<std::unique_ptr<grpc::ClientWriter<Req>>(grpc::ClientContext*, Resp*)>;

  ClientStream(const Context& ctx, const Open& open) : client_(ctx) {
    if (client_.status().ok()) {
      writer_ = open(client_.get(), &resp_);
    } else {
      finished_ = true;
    }
  }
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;
  ~ClientStream() {
    if (!finished_) {
      client_.get()->TryCancel();
      writer_->Finish();
    }
  }

  // Writes one message. EndOfStream() when the stream has ended; the reason
  // comes with CloseAndRecv.
  Status Send(const Req& req) {
    if (!client_.status().ok()) return client_.status();
    if (finished_ || closed_ || !writer_->Write(req)) return EndOfStream();
    return {};
  }

  // Half-closes the sending side and reads the single response.
  Result<Resp> CloseAndRecv() {
    if (!client_.status().ok()) return client_.status();
    if (finished_) return Status::Error("stream already finished");
    closed_ = true;
    writer_->WritesDone();
    finished_ = true;
    grpc::Status s = writer_->Finish();
    if (!s.ok()) return FromGrpc(s);
    return resp_;
  }

  grpc::ClientContext* context() { return client_.get(); }

 private:
  BoundClientContext client_;
  Resp resp_;
  std::unique_ptr<grpc::ClientWriter<Req>> writer_;
  bool closed_ = false;
  bool finished_ = false;
};

}  // namespace platform::rpc

#endif  // PLATFORM_RPC_STREAMS_H_
