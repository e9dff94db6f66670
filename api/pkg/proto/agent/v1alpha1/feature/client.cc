/*
 * Sends the feature service's two unary calls, Get and List, through one generated gRPC stub. Both
 * take the same path: platform::rpc::Unary provides the client context and response, and a lambda
 * picks the stub method.
 */
#include "api/pkg/proto/agent/v1alpha1/feature/client.h"

namespace api::pkg::proto::agent::v1alpha1::feature {

FeatureResourceServiceClient::FeatureResourceServiceClient(
    std::shared_ptr<grpc::ChannelInterface> conn)
    : stub_(pb::FeatureResourceService::NewStub(std::move(conn))) {}

platform::Result<pb::GetFeatureResponse> FeatureResourceServiceClient::Get(
    const platform::Context& ctx, const pb::GetFeatureRequest& req) const {
  // The lambda borrows `req` by reference instead of copying the message.
  return platform::rpc::Unary<pb::GetFeatureResponse>(
      ctx,
      [&](grpc::ClientContext* c, pb::GetFeatureResponse* r) { return stub_->Get(c, req, r); });
}

platform::Result<pb::ListFeaturesResponse> FeatureResourceServiceClient::List(
    const platform::Context& ctx, const pb::ListFeaturesRequest& req) const {
  return platform::rpc::Unary<pb::ListFeaturesResponse>(
      ctx,
      [&](grpc::ClientContext* c, pb::ListFeaturesResponse* r) { return stub_->List(c, req, r); });
}

}  // namespace api::pkg::proto::agent::v1alpha1::feature
