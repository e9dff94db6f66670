#ifndef AGENT_PKG_EVENT_STREAM_INGEST_CALL_H_
#define AGENT_PKG_EVENT_STREAM_INGEST_CALL_H_

// One PutEvents call as the event stream drives it: requests go in
// serialized, since the stream serializes each once and keeps those bytes
// in its replay.

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/client_interceptor.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <string>
#include <string_view>

#include "pb/agent/v1alpha1/ingest/ingest.grpc.pb.h"
#include "platform/log/logger.h"

namespace agent::pkg::event::stream {

namespace ingest = qalm::agent::v1alpha1::ingest;

// The full name of the call, as a generic stub names it.
inline constexpr char kPutEventsMethod[] = "/qalm.agent.v1alpha1.ingest.Ingest/PutEvents";

// A client-streaming PutEvents call. Its methods block; one thread drives
// it, while another may end it through its ClientContext (TryCancel), which
// makes a blocked method return.
class IngestCall {
 public:
  virtual ~IngestCall() = default;
  // Writes one serialized PutEventsRequest; false once the call is over
  // (its status then comes from Finish). The call may hold a reference to
  // the slice rather than copy it; the slice is never changed. With
  // `more_follows` (the writer has its next request at hand) the call may
  // hold the request back and write it with the ones after it (gRPC's
  // buffer hint), up to the transport's write buffer: it goes out at the
  // latest with the next write without the hint, or with WritesDone.
  virtual bool Write(const grpc::Slice& serialized, bool more_follows) = 0;
  // Half-closes the call: the service may answer once it read the rest.
  virtual void WritesDone() = 0;
  // Waits for the service's answer and returns the call's status. Called
  // once, last.
  virtual grpc::Status Finish() = 0;
};

// `req` serialized into a slice of its own (SliceBytes reads it): what the
// stream writes and keeps for its replay, serialized once and copied for
// neither. False when `req` cannot be serialized (over 2 GiB).
bool SerializeRequest(const ingest::PutEventsRequest& req, grpc::Slice* out);

// The bytes of `slice`, valid while it lives.
inline std::string_view SliceBytes(const grpc::Slice& slice) {
  return {reinterpret_cast<const char*>(slice.begin()), slice.size()};
}

// A call on `channel` through a generic stub: the bytes go out as they are,
// never parsed or serialized again. `context` outlives the call.
std::unique_ptr<IngestCall> StartGenericIngestCall(const std::shared_ptr<grpc::Channel>& channel,
                                                   grpc::ClientContext* context);

// `call`, counted and logged as the channels' interceptors count and log a
// call (platform::rpc::ClientCallMetrics, the call logger's record at its
// end), for PutEvents calls, which the interceptors leave out
// (CountPutEventsItself): a call with any interceptor pays for it on every
// write. `type` is the call's as the interceptors saw it: a generic call is
// a bidirectional one. The call has started.
std::unique_ptr<IngestCall> CountedIngestCall(std::unique_ptr<IngestCall> call,
                                              grpc::experimental::ClientRpcInfo::Type type,
                                              platform::log_::Logger log);

// Marks PutEvents as counted and logged by its callers
// (platform::rpc::CountItself); each call the stream makes is then wrapped
// by CountedIngestCall.
void CountPutEventsItself();

// A call through `stub`'s typed PutEvents (the stubs tests put in place of
// the service): each request is parsed back and written as a message.
// `stub` and `context` outlive the call; null when the stub opens none.
std::unique_ptr<IngestCall> StartTypedIngestCall(ingest::Ingest::StubInterface& stub,
                                                 grpc::ClientContext* context);

}  // namespace agent::pkg::event::stream

#endif  // AGENT_PKG_EVENT_STREAM_INGEST_CALL_H_
