#ifndef API_PKG_PROTO_AGENT_V1ALPHA1_INGEST_CLIENT_H_
#define API_PKG_PROTO_AGENT_V1ALPHA1_INGEST_CLIENT_H_

// Client of the control plane's ingest service: one client stream of events
// per PutEvents call, answered once after the client closes its side.

#include <grpcpp/channel.h>

#include <memory>

#include "pb/agent/v1alpha1/ingest/ingest.grpc.pb.h"
#include "platform/rpc/streams.h"

namespace api::pkg::proto::agent::v1alpha1::ingest {

namespace pb = ::qalm::agent::v1alpha1::ingest;

using IngestPutEventsClient =
    platform::rpc::ClientStream<pb::PutEventsRequest, pb::PutEventsResponse>;

class IngestClient {
 public:
  explicit IngestClient(std::shared_ptr<grpc::ChannelInterface> conn);

  // Opens "/qalm.agent.v1alpha1.ingest.Ingest/PutEvents".
  std::unique_ptr<IngestPutEventsClient> PutEvents(const platform::Context& ctx) const;

 private:
  std::unique_ptr<pb::Ingest::Stub> stub_;
};

}  // namespace api::pkg::proto::agent::v1alpha1::ingest

#endif  // API_PKG_PROTO_AGENT_V1ALPHA1_INGEST_CLIENT_H_
