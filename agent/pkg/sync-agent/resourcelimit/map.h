#ifndef AGENT_PKG_SYNC_AGENT_RESOURCELIMIT_MAP_H_
#define AGENT_PKG_SYNC_AGENT_RESOURCELIMIT_MAP_H_

// The resource-limit map: the control plane's object-count limits, read
// from its feature list ("pxq.limit.cluster.<resource>.count") at start and
// every refresh interval, kept by resource name.

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/pkg/sync-agent/config/config.h"
#include "api/pkg/proto/agent/v1alpha1/feature/client.h"
#include "extension-framework/pkg/auth/auth.h"
#include "extension-framework/pkg/config/client_context.h"
#include "extension-framework/pkg/kubereader/kubereader.h"
#include "platform/backoff/backoff.h"
#include "platform/context/context.h"
#include "platform/kube/gvk.h"
#include "platform/log/logger.h"
#include "platform/status/status.h"
#include "platform/thread/task.h"

namespace agent::pkg::sync_agent::resourcelimit {

using Duration = platform::backoff::Duration;

class Map {
 public:
  virtual ~Map() = default;
  // The limit stored for exactly `gvr`, 0 when none.
  virtual int64_t Get(const platform::kube::GroupVersionResource& gvr) const = 0;
  // Every key; "limits map is not ready" before the first refresh.
  virtual platform::Result<std::vector<platform::kube::GroupVersionResource>> ListKeys() const = 0;
  // Waits `d`, or less once the first refresh has succeeded (at once when
  // it has) or `ctx` has ended; true when the map is ready. This default
  // waits the whole `d` unless `ctx` ends.
  virtual bool AwaitReady(const platform::Context& ctx, Duration d) const;
  // Refreshes at once and every interval until `ctx` ends, on this thread.
  platform::Status Run(const platform::Context& ctx) {
    return platform::thread::RunInline(Serve(ctx));
  }
  // Run as a task, which holds no thread between refreshes: what the
  // manager runs. `ctx` outlives it.
  virtual platform::thread::Task<platform::Status> Serve(const platform::Context& ctx) = 0;
};

// The back-off of a refresh and of the observer's limit read.
inline constexpr platform::backoff::Policy kDefaultBackoff{
    .initial_interval = std::chrono::milliseconds(500),
    .multiplier = 1.5,
    .max_interval = std::chrono::seconds(15),
    .max_elapsed = std::chrono::seconds(300),
    .randomization = 0.25};

// Bound of one feature List call when no connect time-out is configured.
inline constexpr Duration kDefaultCallTimeout = std::chrono::seconds(10);

// The resource name of a limit flag, nullopt for other names.
std::optional<std::string> LimitResourceName(const std::string& feature_name);
// An optional sign and decimal digits; "empty value" for "".
platform::Result<int64_t> ParseLimit(const std::string& value);

// The map over its own control-plane connection (never closed); the access
// token is read through `reader` at every refresh, so a rotated token is
// used at once. Each feature List call is bounded by the connection's
// connect time-out.
platform::Result<std::shared_ptr<Map>> NewMap(
    const platform::Context& ctx, extension_framework::pkg::config::ClientContext& client_ctx,
    std::shared_ptr<extension_framework::pkg::kubereader::KubeReader> reader,
    std::shared_ptr<config::AgentConfig> sync_config, platform::log_::Logger log,
    platform::backoff::Policy backoff = kDefaultBackoff);

// The map over a given feature client (tests).
std::shared_ptr<Map> NewMapWithClient(
    std::shared_ptr<::api::pkg::proto::agent::v1alpha1::feature::FeatureResourceServiceClient>
        client,
    std::shared_ptr<extension_framework::pkg::auth::AuthContext> auth_ctx,
    std::shared_ptr<extension_framework::pkg::kubereader::KubeReader> reader,
    Duration update_interval, platform::log_::Logger log,
    platform::backoff::Policy backoff = kDefaultBackoff,
    Duration call_timeout = kDefaultCallTimeout);

}  // namespace agent::pkg::sync_agent::resourcelimit

#endif  // AGENT_PKG_SYNC_AGENT_RESOURCELIMIT_MAP_H_
