/*
 * Opens the client stream of ingest events over a generated gRPC stub.
 */
#include "api/pkg/proto/agent/v1alpha1/ingest/client.h"

namespace api::pkg::proto::agent::v1alpha1::ingest {

IngestClient::IngestClient(std::shared_ptr<grpc::ChannelInterface> conn)
    : stub_(pb::Ingest::NewStub(std::move(conn))) {}

std::unique_ptr<IngestPutEventsClient> IngestClient::PutEvents(const platform::Context& ctx) const {
  // The stub takes the response at opening, though gRPC fills it in only when the stream finishes.
  return std::make_unique<IngestPutEventsClient>(
      ctx,
      [&](grpc::ClientContext* c, pb::PutEventsResponse* r) { return stub_->PutEvents(c, r); });
}

}  // namespace api::pkg::proto::agent::v1alpha1::ingest
