/*
 * Copies the backend's feature flags into one ConfigMap. A refresh gets credentials, lists the
 * flags, encodes the usable ones, and then creates the map or replaces its binaryData as a whole,
 * so flags gone from the backend vanish from the map too. A failure before the write leaves the
 * stored map as it was. NewRefreshHandler runs one refresh itself before it builds the runnable
 * that repeats it.
 */
#include "agent/pkg/updater-agent/runnable/featureflag/featureflag.h"

#include <map>
#include <nlohmann/json.hpp>

#include "agent/pkg/log/log.h"
#include "agent/pkg/updater-agent/runnable/recorder.h"
#include "extension-framework/pkg/pelagon/kube_client_reader.h"
#include "platform/deployment/deployment.h"
#include "platform/kube/base64.h"
#include "platform/kube/errors.h"
#include "platform/rpc/metadata.h"

namespace agent::pkg::updater_agent::runnable::featureflag {

using platform::Context;
using platform::Status;
using platform::kube::Unstructured;

namespace featureclient = api::pkg::proto::agent::v1alpha1::feature;

namespace {

constexpr char kName[] = "featureflag-refresh-handler";
// The empty group is the Kubernetes core group.
const platform::kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};

std::string ManagedLabel() {
  return std::string(platform::deployment::kProductAPIDomain) + "/managed";
}

}  // namespace

bool IsConfigMapKey(const std::string& key) {
  // Follows the server's rule for keys: 1 to 253 characters, neither "." nor anything starting
  // with "..". So ".env" and "a.b" pass, while "..data" and "a/b" do not.
  if (key.empty() || key.size() > 253 || key == "." || key.rfind("..", 0) == 0) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

RefreshHandler::RefreshHandler(
    std::shared_ptr<extension_framework::pkg::auth::AuthContext> auth_ctx, Context detach_ctx,
    std::shared_ptr<platform::kube::Client> client, FeatureFlagRef config,
    std::shared_ptr<featureclient::FeatureResourceServiceClient> feature_client)
    : auth_ctx_(std::move(auth_ctx)),
      detach_ctx_(std::move(detach_ctx)),
      client_(std::move(client)),
      config_(std::move(config)),
      feature_client_(std::move(feature_client)) {}

Status RefreshHandler::Handle(const Context& ctx) { return RefreshFeatureFlags(ctx, client_); }

Status RefreshHandler::RefreshFeatureFlags(const Context& ctx,
                                           const std::shared_ptr<platform::kube::Client>& client) {
  auto log = log_::FromContext(ctx);
  // Each call gets the whole bound: a slow one must not leave the next too
  // little time.
  const auto bounded = [&] { return platform::WithTimeout(ctx, config_.connect_timeout); };
  auto reader = extension_framework::pkg::pelagon::NewKubeClientReader(client);
  platform::rpc::Metadata bearer;
  {
    auto [auth_ctx, cancel] = bounded();
    auto authed = auth_ctx_->GetPelagonAuthContext(auth_ctx, *reader);
    if (!authed.ok()) {
      return Status::Wrap("get auth context to communicate back with backend: ", authed.status());
    }
    // Only the metadata is taken out of this block. The context it came from carries this step's
    // deadline, so the list call attaches the metadata to a fresh one.
    bearer = platform::rpc::OutgoingMetadata(*authed);
  }
  featureclient::pb::ListFeaturesRequest req;
  req.mutable_search_scope();  // present and empty
  platform::Result<featureclient::pb::ListFeaturesResponse> resp = [&] {
    auto [list_ctx, cancel] = bounded();
    return feature_client_->List(platform::rpc::WithOutgoingMetadata(list_ctx, bearer), req);
  }();
  if (!resp.ok()) return Status::Wrap("list feature flags from backend: ", resp.status());

  // Starts as an object, not null, so a backend without flags yields an empty map.
  nlohmann::json flags = nlohmann::json::object();
  for (const auto& f : resp->features()) {
    // An entry without a name or a spec is skipped silently, and the others still go in.
    if (!f.has_full_name() || !f.has_spec()) continue;
    const std::string& name = f.full_name().name();
    // The server refuses the whole map for one bad key, for good.
    if (!IsConfigMapKey(name)) {
      log.Warnf("skipping feature flag \"%s\": not a valid config map key", name.c_str());
      continue;
    }
    // binaryData holds base64 text, so the value "on" is stored as "b24=". If a name comes twice,
    // the later entry wins.
    flags[name] = platform::kube::Base64Encode(f.spec().value());
  }

  auto current = [&] {
    auto [get_ctx, cancel] = bounded();
    return client->Get(get_ctx, kConfigMaps, config_.ns, config_.name);
  }();
  // Started only after the read has returned, so the write has its full time. Create and Update
  // can share it because just one of them runs.
  auto [write_ctx, cancel_write] = bounded();
  if (!current.ok() && platform::kube::IsNotFound(current.status())) {
    Unstructured cm;
    cm.SetAPIVersion("v1");
    cm.SetKind("ConfigMap");
    // An Unstructured takes any metadata.
    cm.SetName(config_.name).IgnoreError();
    cm.SetNamespace(config_.ns).IgnoreError();
    // The label is set only on a map created here; an existing map keeps the labels it has.
    cm.SetLabels({{ManagedLabel(), "true"}}).IgnoreError();
    cm.content()["binaryData"] = flags;
    return client->Create(write_ctx, kConfigMaps, config_.ns, cm).status();
  }
  if (!current.ok()) return Status::Wrap("get feature flag configmap: ", current.status());
  // Only binaryData is replaced. The rest goes back as read, including the resource version, so a
  // change made since the read fails the update instead of being overwritten.
  current->content()["binaryData"] = flags;
  return client->Update(write_ctx, kConfigMaps, config_.ns, *current).status();
}

platform::Result<std::shared_ptr<runnable::Runnable>> NewRefreshHandler(
    platform::manager::Manager& mgr,
    std::shared_ptr<extension_framework::pkg::pelagon::GrpcClientConn> conn, Context detach_ctx,
    std::shared_ptr<config::AgentContext> agent_ctx,
    const platform::kube::ClientConfig& rest_config, const std::vector<runnable::Option>& extra) {
  auto auth_ctx = agent_ctx->AuthContext();
  if (!auth_ctx.ok()) return Status::Wrap("error getting auth context: ", auth_ctx.status());
  auto recorder = NewEventRecorder(mgr, kName, agent_ctx->Log());
  if (!recorder.ok()) return Status::Wrap("error creating event recorder: ", recorder.status());
  // Both the extension config and its pelagon config must be set before this is called.
  const auto& pelagon = *agent_ctx->AgentConfig()->extension_config->pelagon_config;
  auto client = platform::kube::NewClient(rest_config);
  if (!client.ok()) return Status::Wrap("error creating k8s client: ", client.status());
  auto handler = std::make_shared<RefreshHandler>(
      *auth_ctx, detach_ctx, *client,
      FeatureFlagRef{pelagon.feature_flag_ns, pelagon.feature_flag_cm, pelagon.connect_timeout},
      std::make_shared<featureclient::FeatureResourceServiceClient>(conn->Channel()));
  // The map is there before the agent's readers look, unless this fails:
  // then it waits for the first timed refresh.
  const auto init_log = agent_ctx->Log().WithField("component", std::string(kName) + "-init");
  // Runs in the caller's thread on a background context, so ending detach_ctx does not cut it
  // short; only the bounds on its steps do. There are four of them: credentials, list, read and
  // write. With a connect timeout of 10 s, startup may be held up for about 40 s.
  if (Status err = handler->RefreshFeatureFlags(
          log_::NewContext(Context::Background(), agent_ctx->Log().WithField("component", kName)),
          *client);
      !err.ok()) {
    init_log.WithError(err).Warn("initial feature flag refresh failed");
  }
  std::vector<runnable::Option> opts = {
      WithBackoffPolicy({.initial = std::chrono::seconds(5),
                         .factor = 2.0,
                         .jitter = 0.5,
                         .steps = 50,
                         .cap = std::chrono::minutes(8)}),
      WithInterval(std::chrono::minutes(5)),
      WithDetachCtx(detach_ctx),
      WithEventRecorder(*recorder),
      WithLogger(agent_ctx->Log()),
  };
  // The caller's options go after the defaults above.
  opts.insert(opts.end(), extra.begin(), extra.end());
  return runnable::New(kName, handler, opts);
}

}  // namespace agent::pkg::updater_agent::runnable::featureflag
