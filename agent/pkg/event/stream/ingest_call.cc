#include "agent/pkg/event/stream/ingest_call.h"

#include <grpc/slice.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <chrono>
#include <limits>
#include <utility>

#include "extension-framework/pkg/pelagon/interceptors.h"
#include "platform/rpc/metrics.h"

namespace agent::pkg::event::stream {
namespace {

// Requests go out as bytes; the answer is read as the message it is, so
// that what inspects a call's messages (the payload log) sees a message.
using PutEventsStub = grpc::TemplatedGenericStub<grpc::ByteBuffer, ingest::PutEventsResponse>;

// A write's options: the buffer hint when more follow (IngestCall::Write).
grpc::WriteOptions WriteOptionsFor(bool more_follows) {
  grpc::WriteOptions options;
  if (more_follows) options.set_buffer_hint();
  return options;
}

// The generic call, driven one operation at a time over a completion queue
// of its own: each method starts one operation and waits for it.
class GenericIngestCall : public IngestCall {
 public:
  GenericIngestCall(const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext* context)
      : stub_(channel) {
    call_ = stub_.PrepareCall(context, method_, &cq_);
    call_->StartCall(this);
    // Not started (a channel that fails at once): every write fails, and
    // Finish reads the status the call ended with.
    over_ = !Await();
  }

  ~GenericIngestCall() override {
    // Every operation was awaited: the queue holds nothing more.
    cq_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
    }
  }

  bool Write(const grpc::Slice& serialized, bool more_follows) override {
    if (over_) return false;
    // A reference to the slice, not a copy.
    grpc::ByteBuffer buf(&serialized, 1);
    call_->Write(buf, WriteOptionsFor(more_follows), this);
    over_ = !Await();
    return !over_;
  }

  void WritesDone() override {
    if (over_) return;
    call_->WritesDone(this);
    over_ = !Await();
  }

  grpc::Status Finish() override {
    // The answer first: the status follows every message.
    ingest::PutEventsResponse answer;
    call_->Read(&answer, this);
    (void)Await();
    grpc::Status status;
    call_->Finish(&status, this);
    (void)Await();
    return status;
  }

 private:
  // Waits for the one operation in progress; true when it succeeded.
  bool Await() {
    void* tag = nullptr;
    bool ok = false;
    return cq_.Next(&tag, &ok) && ok;
  }

  // The call's name, held for the call's life.
  const std::string method_ = kPutEventsMethod;
  PutEventsStub stub_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::ClientAsyncReaderWriter<grpc::ByteBuffer, ingest::PutEventsResponse>> call_;
  bool over_ = false;
};

class TypedIngestCall : public IngestCall {
 public:
  explicit TypedIngestCall(
      std::unique_ptr<ingest::PutEventsResponse> answer,
      std::unique_ptr<grpc::ClientWriterInterface<ingest::PutEventsRequest>> writer)
      : answer_(std::move(answer)), writer_(std::move(writer)) {}

  bool Write(const grpc::Slice& serialized, bool more_follows) override {
    ingest::PutEventsRequest req;
    // Serialized by the stream from a request: it parses.
    if (!req.ParseFromArray(serialized.begin(), static_cast<int>(serialized.size()))) return false;
    return writer_->Write(req, WriteOptionsFor(more_follows));
  }
  void WritesDone() override { (void)writer_->WritesDone(); }
  grpc::Status Finish() override { return writer_->Finish(); }

 private:
  std::unique_ptr<ingest::PutEventsResponse> answer_;
  std::unique_ptr<grpc::ClientWriterInterface<ingest::PutEventsRequest>> writer_;
};

class CountedCall : public IngestCall {
 public:
  CountedCall(std::unique_ptr<IngestCall> call, grpc::experimental::ClientRpcInfo::Type type,
              platform::log_::Logger log)
      : call_(std::move(call)),
        metrics_(kPutEventsMethod, type),
        unary_(type == grpc::experimental::ClientRpcInfo::Type::UNARY),
        log_(std::move(log)),
        start_(std::chrono::steady_clock::now()) {
    metrics_.Started();
  }

  bool Write(const grpc::Slice& serialized, bool more_follows) override {
    // Counted as it goes out, as the interceptor counts it.
    metrics_.Sent();
    return call_->Write(serialized, more_follows);
  }
  void WritesDone() override { call_->WritesDone(); }
  grpc::Status Finish() override {
    grpc::Status st = call_->Finish();
    // A client stream's answer comes with its OK status, and only then.
    if (st.ok()) metrics_.Received();
    metrics_.Handled(st.error_code());
    extension_framework::pkg::pelagon::LogFinishedCall(log_, kPutEventsMethod, unary_, st,
                                                       std::chrono::steady_clock::now() - start_);
    return st;
  }

 private:
  std::unique_ptr<IngestCall> call_;
  platform::rpc::ClientCallMetrics metrics_;
  bool unary_;
  platform::log_::Logger log_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

bool SerializeRequest(const ingest::PutEventsRequest& req, grpc::Slice* out) {
  const size_t size = req.ByteSizeLong();
  if (size > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  // Written in place: no buffer to size (and clear) first, and nothing to
  // copy into the slice afterwards. A small slice holds its bytes inline,
  // so it is wrapped only once they are written.
  grpc_slice raw = grpc_slice_malloc(size);
  const uint8_t* end = req.SerializeWithCachedSizesToArray(GRPC_SLICE_START_PTR(raw));
  const bool whole = end == GRPC_SLICE_START_PTR(raw) + size;
  grpc::Slice slice(raw, grpc::Slice::STEAL_REF);
  if (!whole) return false;
  *out = std::move(slice);
  return true;
}

std::unique_ptr<IngestCall> CountedIngestCall(std::unique_ptr<IngestCall> call,
                                              grpc::experimental::ClientRpcInfo::Type type,
                                              platform::log_::Logger log) {
  return std::make_unique<CountedCall>(std::move(call), type, std::move(log));
}

void CountPutEventsItself() { platform::rpc::CountItself(kPutEventsMethod); }

std::unique_ptr<IngestCall> StartGenericIngestCall(const std::shared_ptr<grpc::Channel>& channel,
                                                   grpc::ClientContext* context) {
  return std::make_unique<GenericIngestCall>(channel, context);
}

std::unique_ptr<IngestCall> StartTypedIngestCall(ingest::Ingest::StubInterface& stub,
                                                 grpc::ClientContext* context) {
  auto answer = std::make_unique<ingest::PutEventsResponse>();
  auto writer = stub.PutEvents(context, answer.get());
  if (writer == nullptr) return nullptr;
  return std::make_unique<TypedIngestCall>(std::move(answer), std::move(writer));
}

}  // namespace agent::pkg::event::stream
