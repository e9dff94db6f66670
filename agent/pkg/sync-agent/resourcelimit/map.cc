/*
 * Keeps an in-memory table of limits filled from a remote feature list and lets other threads read
 * it while it is being refreshed. Serve obtains a context carrying the token and passes it to
 * Refresh, which turns the features it accepts into entries by way of LimitResourceName and
 * ParseLimit. Get, ListKeys and AwaitReady share mu_ with that write, and limits_read_ tells a
 * table that was never filled from one that was filled and is empty. NewMap gathers the client,
 * the auth context and the call time-out and hands them to NewMapWithClient, which builds the map.
 */
#include "agent/pkg/sync-agent/resourcelimit/map.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/context/ticker.h"
#include "platform/rpc/call.h"
#include "platform/thread/wait.h"

namespace agent::pkg::sync_agent::resourcelimit {

using platform::Context;
using platform::Result;
using platform::Status;
namespace kube = platform::kube;
namespace featureapi = ::api::pkg::proto::agent::v1alpha1::feature;

namespace {

constexpr std::string_view kPrefix = "pxq.limit.cluster.";
constexpr std::string_view kSuffix = ".count";

// Refresh is the one writer. It takes mu_ only after the remote call has returned, so readers do
// not wait on the network and see the table either before or after a whole refresh. data_ and
// limits_read_ must be touched only under mu_.
class FeatureFlagMap : public Map {
 public:
  FeatureFlagMap(std::shared_ptr<featureapi::FeatureResourceServiceClient> client,
                 std::shared_ptr<extension_framework::pkg::auth::AuthContext> auth_ctx,
                 std::shared_ptr<extension_framework::pkg::kubereader::KubeReader> reader,
                 Duration update_interval, platform::log_::Logger log,
                 platform::backoff::Policy backoff, Duration call_timeout)
      : client_(std::move(client)),
        auth_ctx_(std::move(auth_ctx)),
        reader_(std::move(reader)),
        update_interval_(update_interval),
        log_(std::move(log)),
        backoff_(backoff),
        call_timeout_(call_timeout) {}

  // A missing key and a stored 0 look the same to the caller, and so does a map that has not been
  // filled yet.
  int64_t Get(const kube::GroupVersionResource& gvr) const override {
    std::shared_lock l(mu_);
    auto it = data_.find(gvr);
    return it == data_.end() ? 0 : it->second;
  }

  Result<std::vector<kube::GroupVersionResource>> ListKeys() const override {
    std::shared_lock l(mu_);
    // An OK but empty list means that a refresh succeeded and stored no limit. The observer
    // depends on this difference: it retries on the error and accepts the empty list.
    if (!limits_read_) return Status::Error("limits map is not ready");
    std::vector<kube::GroupVersionResource> out;
    for (const auto& [k, v] : data_) out.push_back(k);
    return out;
  }

  bool AwaitReady(const Context& ctx, Duration d) const override {
    // The context's end wakes the wait; the lock orders it after the check.
    auto woken = ctx.OnDone([this] {
      { std::unique_lock l(mu_); }
      ready_cv_.notify_all();
    });
    // Declared after `woken`, so mu_ is released before `woken` is destroyed; the callback needs
    // mu_ too.
    std::unique_lock l(mu_);
    ready_cv_.wait_for(l, d, [&] { return limits_read_ || ctx.Done(); });
    // The flag is returned rather than the result of the wait, because an ended context satisfies
    // the predicate as well.
    return limits_read_;
  }

  platform::thread::Task<Status> Serve(const Context& ctx) override {
    // Both token reads, here and in Refresh, dereference reader_, so a null one has to end the
    // task before the loop starts.
    if (reader_ == nullptr) {
      Status err = Status::Error("empty client");
      log_.WithError(err).Error("failed to initialize featureFlagMap");
      co_return err;
    }
    bool first = true;
    platform::Ticker ticker(
        platform::RealClock(),
        std::chrono::duration_cast<platform::Clock::duration>(update_interval_));
    do {
      // The token is read at every refresh: the access secret rotates.
      auto call = auth_ctx_->GetPelagonAuthContext(ctx, *reader_);
      if (!call.ok()) {
        log_.WithError(call.status()).Error("failed to get AuthContext");
        // Only a token failure on the first pass ends the task. A later one, like a failed Refresh
        // on any pass, is logged, and the next tick tries again while readers keep the entries
        // they had.
        if (first) co_return call.status();
      } else if (auto s = Refresh(ctx, *call); !s.ok()) {
        log_.WithError(s).Error("failed to refresh feature flags");
      }
      first = false;
    } while (co_await platform::thread::NextTick(ctx, ticker));
    co_return Status();
  }

 private:
  // Lists the features with `call`'s token first; a retry reads the token
  // again, since a rotation may have retired the one it started with.
  Status Refresh(const Context& ctx, Context call) {
    log_.Info("start refreshing resource limit map");
    platform::backoff::BackOff b(backoff_);
    std::optional<featureapi::pb::ListFeaturesResponse> resp;
    bool retry = false;
    Status s = platform::backoff::Retry(ctx, b, [&]() -> Status {
      if (retry) {
        // If the token cannot be read again, the attempt goes ahead with the context it already
        // holds.
        if (auto fresh = auth_ctx_->GetPelagonAuthContext(ctx, *reader_); fresh.ok()) {
          call = *fresh;
        }
      }
      retry = true;
      if (call.Done()) return call.Err();
      // A control plane that takes the call and never answers must not
      // stall every refresh.
      auto [bounded, cancel] = platform::WithTimeout(call, call_timeout_);
      auto r = client_->List(bounded, {});
      cancel();
      if (!r.ok()) return Status::Wrap("list feature flags from backend: ", r.status());
      resp = std::move(*r);
      return {};
    });
    // Past this check resp holds a value, since the lambda sets it just before its only OK return.
    if (!s.ok()) return s;
    std::unique_lock l(mu_);
    for (const auto& f : resp->features()) {
      if (!f.has_full_name() || !f.has_spec()) continue;
      auto name = LimitResourceName(f.full_name().name());
      if (!name) continue;
      auto v = ParseLimit(f.spec().value());
      if (!v.ok()) {
        log_.WithError(v.status())
            .Warn("feature flag value is not an integer: " + f.full_name().name());
        // An entry stored under this name by an earlier refresh stays in force, and the remaining
        // features are still processed.
        continue;
      }
      // A flag names a resource but no group or version, so those stay empty, and a lookup must
      // use the same shape. "pxq.limit.cluster.pod.count" with value "100" is stored as {"", "",
      // "pod"} -> 100. If two flags yield the same name, the later one wins.
      data_[{"", "", *name}] = *v;
    }
    // Set even when no feature matched, so that a cluster without limits still counts as ready.
    // Changing it under mu_ keeps AwaitReady from missing the notification between its check and
    // its sleep.
    limits_read_ = true;
    ready_cv_.notify_all();
    return {};
  }

  std::shared_ptr<featureapi::FeatureResourceServiceClient> client_;
  std::shared_ptr<extension_framework::pkg::auth::AuthContext> auth_ctx_;
  std::shared_ptr<extension_framework::pkg::kubereader::KubeReader> reader_;
  Duration update_interval_;
  platform::log_::Logger log_;
  platform::backoff::Policy backoff_;
  Duration call_timeout_;
  mutable std::shared_mutex mu_;
  // Notified as limits_read_ turns true (under mu_).
  mutable std::condition_variable_any ready_cv_;
  std::map<kube::GroupVersionResource, int64_t> data_;
  bool limits_read_ = false;
};

}  // namespace

bool Map::AwaitReady(const Context& ctx, Duration d) const {
  ctx.WaitFor(d);
  return ListKeys().ok();
}

std::optional<std::string> LimitResourceName(const std::string& name) {
  if (name.size() < kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0) {
    return std::nullopt;
  }
  if (name.size() < kSuffix.size() ||
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return std::nullopt;
  }
  std::string rest = name.substr(kPrefix.size());
  // Prefix and suffix were each matched against the whole name and may share a dot, so the suffix
  // can be incomplete by now. "pxq.limit.cluster.count" leaves "count", shorter than the suffix,
  // and keeps it; "pxq.limit.cluster.pod.count" leaves "pod.count" and becomes "pod".
  if (rest.size() >= kSuffix.size() &&
      rest.compare(rest.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    rest.resize(rest.size() - kSuffix.size());
  }
  if (rest.empty()) return std::nullopt;
  return rest;
}

Result<int64_t> ParseLimit(const std::string& value) {
  if (value.empty()) return Status::Error("empty value");
  size_t i = (value[0] == '+' || value[0] == '-') ? 1 : 0;
  if (i == value.size()) return Status::Error("invalid syntax: \"" + value + "\"");
  // Checked by hand because std::stoll skips leading spaces and stops quietly at the first
  // non-digit: it would read " 5" and "5x" as 5.
  for (size_t j = i; j < value.size(); ++j) {
    if (value[j] < '0' || value[j] > '9') {
      return Status::Error("invalid syntax: \"" + value + "\"");
    }
  }
  // At least one digit is certain here, so overflow is the only way the conversion can still
  // throw.
  try {
    size_t used = 0;
    long long v = std::stoll(value, &used);
    return static_cast<int64_t>(v);
  } catch (const std::out_of_range&) {
    return Status::Error("value out of range: \"" + value + "\"");
  }
}

std::shared_ptr<Map> NewMapWithClient(
    std::shared_ptr<featureapi::FeatureResourceServiceClient> client,
    std::shared_ptr<extension_framework::pkg::auth::AuthContext> auth_ctx,
    std::shared_ptr<extension_framework::pkg::kubereader::KubeReader> reader,
    Duration update_interval, platform::log_::Logger log, platform::backoff::Policy backoff,
    Duration call_timeout) {
  return std::make_shared<FeatureFlagMap>(std::move(client), std::move(auth_ctx), std::move(reader),
                                          update_interval, std::move(log), backoff, call_timeout);
}

Result<std::shared_ptr<Map>> NewMap(
    const Context& ctx, extension_framework::pkg::config::ClientContext& client_ctx,
    std::shared_ptr<extension_framework::pkg::kubereader::KubeReader> reader,
    std::shared_ptr<config::AgentConfig> sync_config, platform::log_::Logger log,
    platform::backoff::Policy backoff) {
  log = log.WithField("component", "resource-limit-map");
  log.Info("starting new resource-limit-map");
  auto pelagon = client_ctx.PelagonContext();
  if (!pelagon.ok()) return pelagon.status();
  auto conn = (*pelagon)->GetConnection(ctx);
  if (!conn.ok()) return conn.status();
  auto auth = client_ctx.AuthContext();
  if (!auth.ok()) return auth.status();
  // The connection lives as long as the client, for the life of the process.
  struct Holder {
    // conn is declared before client, so it is set when the client is built from its channel, and
    // it is destroyed after the client.
    Holder(std::shared_ptr<extension_framework::pkg::pelagon::GrpcClientConn> c)
        : conn(std::move(c)), client(conn->Channel()) {}
    std::shared_ptr<extension_framework::pkg::pelagon::GrpcClientConn> conn;
    featureapi::FeatureResourceServiceClient client;
  };
  auto holder = std::make_shared<Holder>(*conn);
  // This pointer addresses the client but shares ownership of the whole Holder, which keeps conn
  // alive for as long as a copy of it exists.
  std::shared_ptr<featureapi::FeatureResourceServiceClient> client(holder, &holder->client);
  Duration call_timeout = kDefaultCallTimeout;
  if (const auto& pc = client_ctx.GetConfig().pelagon_config; pc != nullptr) {
    call_timeout = std::chrono::duration_cast<Duration>(pc->connect_timeout);
  }
  return NewMapWithClient(
      std::move(client), *auth, std::move(reader),
      std::chrono::duration_cast<Duration>(sync_config->resource_limit_update_interval),
      std::move(log), backoff, call_timeout);
}

}  // namespace agent::pkg::sync_agent::resourcelimit
