#ifndef API_PKG_PROTO_AGENT_V1ALPHA1_FEATURE_CLIENT_H_
#define API_PKG_PROTO_AGENT_V1ALPHA1_FEATURE_CLIENT_H_

// Client of the control plane's feature service; holds only the stub and may
// be shared by all threads.

#include <grpcpp/channel.h>

#include <memory>

#include "pb/agent/v1alpha1/feature/feature_server.gen.grpc.pb.h"
#include "platform/rpc/streams.h"

namespace api::pkg::proto::agent::v1alpha1::feature {

namespace pb = ::qalm::agent::v1alpha1::feature;

class FeatureResourceServiceClient {
 public:
  explicit FeatureResourceServiceClient(std::shared_ptr<grpc::ChannelInterface> conn);

  // "/qalm.agent.v1alpha1.feature.FeatureResourceService/Get".
  platform::Result<pb::GetFeatureResponse> Get(const platform::Context& ctx,
                                               const pb::GetFeatureRequest& req) const;
  // "/qalm.agent.v1alpha1.feature.FeatureResourceService/List".
  platform::Result<pb::ListFeaturesResponse> List(const platform::Context& ctx,
                                                  const pb::ListFeaturesRequest& req) const;

 private:
  std::unique_ptr<pb::FeatureResourceService::Stub> stub_;
};

}  // namespace api::pkg::proto::agent::v1alpha1::feature

#endif  // API_PKG_PROTO_AGENT_V1ALPHA1_FEATURE_CLIENT_H_
