/*
 * Sends intent calls through one generated gRPC stub. Patch is unary and returns a finished
 * Result, while Watch and Enumerate return a stream object that the caller owns and reads from.
 */
#include "api/pkg/proto/agent/v1alpha1/intent/client.h"

namespace api::pkg::proto::agent::v1alpha1::intent {

IntentResourceServiceClient::IntentResourceServiceClient(
    std::shared_ptr<grpc::ChannelInterface> conn)
    : stub_(pb::IntentResourceService::NewStub(std::move(conn))) {}

platform::Result<pb::PatchIntentResponse> IntentResourceServiceClient::Patch(
    const platform::Context& ctx, const pb::PatchIntentRequest& req) const {
  // Unary supplies the client context and response, and the lambda adds the request.
  return platform::rpc::Unary<pb::PatchIntentResponse>(
      ctx,
      [&](grpc::ClientContext* c, pb::PatchIntentResponse* r) { return stub_->Patch(c, req, r); });
}

std::unique_ptr<IntentResourceServiceWatchClient> IntentResourceServiceClient::Watch(
    const platform::Context& ctx, const pb::WatchIntentsRequest& req) const {
  // No response is passed here, unlike in Patch, because messages arrive through the reader that
  // the stub returns.
  return std::make_unique<IntentResourceServiceWatchClient>(
      ctx, [&](grpc::ClientContext* c) { return stub_->Watch(c, req); });
}

std::unique_ptr<IntentResourceServiceEnumerateClient> IntentResourceServiceClient::Enumerate(
    const platform::Context& ctx, const pb::EnumerateIntentsRequest& req) const {
  return std::make_unique<IntentResourceServiceEnumerateClient>(
      ctx, [&](grpc::ClientContext* c) { return stub_->Enumerate(c, req); });
}

}  // namespace api::pkg::proto::agent::v1alpha1::intent
