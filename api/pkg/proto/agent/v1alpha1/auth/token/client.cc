/*
 * Sends token refresh calls through a generated gRPC stub and hands back the outcome as a Result.
 */
#include "api/pkg/proto/agent/v1alpha1/auth/token/client.h"

namespace api::pkg::proto::agent::v1alpha1::auth::token {

TokenServiceClient::TokenServiceClient(std::shared_ptr<grpc::ChannelInterface> conn)
    : stub_(pb::TokenService::NewStub(std::move(conn))) {}

platform::Result<pb::RefreshResponse> TokenServiceClient::Refresh(
    const platform::Context& ctx, const pb::RefreshRequest& req) const {
  // Unary supplies the client context and the response object; the lambda only adds the request.
  return platform::rpc::Unary<pb::RefreshResponse>(
      ctx,
      [&](grpc::ClientContext* c, pb::RefreshResponse* r) { return stub_->Refresh(c, req, r); });
}

}  // namespace api::pkg::proto::agent::v1alpha1::auth::token
