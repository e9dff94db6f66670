#ifndef API_PKG_PROTO_AGENT_V1ALPHA1_INTENT_CLIENT_H_
#define API_PKG_PROTO_AGENT_V1ALPHA1_INTENT_CLIENT_H_

// Client of the control plane's intent service. It holds only the stub over
// the caller's connection and may be shared by all threads; deadlines,
// cancellation and the bearer token come from the call context.

#include <grpcpp/channel.h>

#include <memory>

#include "pb/agent/v1alpha1/intent/intent_server.gen.grpc.pb.h"
#include "platform/rpc/streams.h"

namespace api::pkg::proto::agent::v1alpha1::intent {

namespace pb = ::qalm::agent::v1alpha1::intent;

using IntentResourceServiceWatchClient = platform::rpc::ServerStream<pb::WatchIntentsResponse>;
using IntentResourceServiceEnumerateClient =
    platform::rpc::ServerStream<pb::EnumerateIntentsResponse>;

class IntentResourceServiceClient {
 public:
  explicit IntentResourceServiceClient(std::shared_ptr<grpc::ChannelInterface> conn);

  // "/qalm.agent.v1alpha1.intent.IntentResourceService/Patch".
  platform::Result<pb::PatchIntentResponse> Patch(const platform::Context& ctx,
                                                  const pb::PatchIntentRequest& req) const;
  // Opens the watch stream with `req` as its only request.
  std::unique_ptr<IntentResourceServiceWatchClient> Watch(const platform::Context& ctx,
                                                          const pb::WatchIntentsRequest& req) const;
  // Opens the enumerate stream with `req` as its only request.
  std::unique_ptr<IntentResourceServiceEnumerateClient> Enumerate(
      const platform::Context& ctx, const pb::EnumerateIntentsRequest& req) const;

 private:
  std::unique_ptr<pb::IntentResourceService::Stub> stub_;
};

}  // namespace api::pkg::proto::agent::v1alpha1::intent

#endif  // API_PKG_PROTO_AGENT_V1ALPHA1_INTENT_CLIENT_H_
