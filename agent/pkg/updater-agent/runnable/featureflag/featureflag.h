#ifndef AGENT_PKG_UPDATER_AGENT_RUNNABLE_FEATUREFLAG_FEATUREFLAG_H_
#define AGENT_PKG_UPDATER_AGENT_RUNNABLE_FEATUREFLAG_FEATUREFLAG_H_

// Mirrors the control plane's feature list into the feature-flag config map
// (one binaryData entry per feature, replaced whole on every refresh; data,
// labels and annotations are left alone). This is the map's only writer.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/updater-agent/config/context.h"
#include "agent/pkg/updater-agent/runnable/runnable.h"
#include "api/pkg/proto/agent/v1alpha1/feature/client.h"
#include "extension-framework/pkg/auth/auth.h"
#include "extension-framework/pkg/pelagon/pelagon.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/manager/manager.h"

namespace agent::pkg::updater_agent::runnable::featureflag {

// Where the config map lies and how long one call may take.
struct FeatureFlagRef {
  std::string ns;
  std::string name;
  std::chrono::nanoseconds connect_timeout{std::chrono::seconds(10)};
};

class RefreshHandler : public runnable::Handler {
 public:
  // `client` reads and writes the config map (and the access secret) on the
  // API server.
  RefreshHandler(
      std::shared_ptr<extension_framework::pkg::auth::AuthContext> auth_ctx,
      platform::Context detach_ctx, std::shared_ptr<platform::kube::Client> client,
      FeatureFlagRef config,
      std::shared_ptr<api::pkg::proto::agent::v1alpha1::feature::FeatureResourceServiceClient>
          feature_client);

  // One refresh.
  platform::Status Handle(const platform::Context& ctx) override;
  // One refresh through `client`.
  platform::Status RefreshFeatureFlags(const platform::Context& ctx,
                                       const std::shared_ptr<platform::kube::Client>& client);

 private:
  std::shared_ptr<extension_framework::pkg::auth::AuthContext> auth_ctx_;
  platform::Context detach_ctx_;
  std::shared_ptr<platform::kube::Client> client_;
  FeatureFlagRef config_;
  std::shared_ptr<api::pkg::proto::agent::v1alpha1::feature::FeatureResourceServiceClient>
      feature_client_;
};

// Whether the API server accepts `key` as a config-map key.
bool IsConfigMapKey(const std::string& key);

// The runnable "featureflag-refresh-handler": refreshes once before it
// returns (a failure there only logs), then every 5 minutes with back-off
// from 5 seconds until the detach context ends.
platform::Result<std::shared_ptr<runnable::Runnable>> NewRefreshHandler(
    platform::manager::Manager& mgr,
    std::shared_ptr<extension_framework::pkg::pelagon::GrpcClientConn> conn,
    platform::Context detach_ctx, std::shared_ptr<config::AgentContext> agent_ctx,
    const platform::kube::ClientConfig& rest_config,
    const std::vector<runnable::Option>& extra = {});

}  // namespace agent::pkg::updater_agent::runnable::featureflag

#endif  // AGENT_PKG_UPDATER_AGENT_RUNNABLE_FEATUREFLAG_FEATUREFLAG_H_
