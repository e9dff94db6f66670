#ifndef API_PKG_PROTO_AGENT_V1ALPHA1_AUTH_TOKEN_CLIENT_H_
#define API_PKG_PROTO_AGENT_V1ALPHA1_AUTH_TOKEN_CLIENT_H_

// Client of the control plane's token service.

#include <grpcpp/channel.h>

#include <memory>

#include "pb/agent/v1alpha1/auth/token/tokenservice.grpc.pb.h"
#include "platform/rpc/streams.h"

namespace api::pkg::proto::agent::v1alpha1::auth::token {

namespace pb = ::qalm::agent::v1alpha1::auth::token;

class TokenServiceClient {
 public:
  explicit TokenServiceClient(std::shared_ptr<grpc::ChannelInterface> conn);

  // "/qalm.agent.v1alpha1.auth.token.TokenService/Refresh". A response
  // without a token is not an error here.
  platform::Result<pb::RefreshResponse> Refresh(const platform::Context& ctx,
                                                const pb::RefreshRequest& req) const;

 private:
  std::unique_ptr<pb::TokenService::Stub> stub_;
};

}  // namespace api::pkg::proto::agent::v1alpha1::auth::token

#endif  // API_PKG_PROTO_AGENT_V1ALPHA1_AUTH_TOKEN_CLIENT_H_
