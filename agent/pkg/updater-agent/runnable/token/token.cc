#include "agent/pkg/updater-agent/runnable/token/token.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/pkg/log/log.h"
#include "agent/pkg/updater-agent/runnable/recorder.h"
#include "extension-framework/pkg/auth/auth.h"
#include "platform/backoff/jitter.h"
#include "platform/kube/base64.h"
#include "platform/kube/errors.h"
#include "platform/rpc/call.h"
#include "platform/rpc/metadata.h"

namespace agent::pkg::updater_agent::runnable::token {

using platform::Context;
using platform::Result;
using platform::Status;
using platform::kube::Unstructured;

namespace tokenclient = api::pkg::proto::agent::v1alpha1::auth::token;

namespace {

constexpr char kName[] = "token-refresh-handler";

const platform::kube::GroupVersionResource& SecretGVR() {
  static const platform::kube::GroupVersionResource kGvr{"", "v1", "secrets"};
  return kGvr;
}

class APISecretClient : public SecretClient {
 public:
  explicit APISecretClient(std::shared_ptr<platform::kube::Client> c) : client_(std::move(c)) {}
  Result<Unstructured> Get(const Context& ctx, const std::string& ns,
                           const std::string& name) override {
    return client_->Get(ctx, SecretGVR(), ns, name);
  }
  Result<Unstructured> Update(const Context& ctx, const Unstructured& secret) override {
    return client_->Update(ctx, SecretGVR(), secret.GetNamespace(), secret);
  }

 private:
  std::shared_ptr<platform::kube::Client> client_;
};

class ConnProvider : public GRPCClientProvider {
 public:
  explicit ConnProvider(std::shared_ptr<extension_framework::pkg::pelagon::GrpcClientConn> c)
      : conn_(std::move(c)) {}
  std::unique_ptr<tokenclient::TokenServiceClient> TokenClient() override {
    return std::make_unique<tokenclient::TokenServiceClient>(conn_->Channel());
  }

 private:
  std::shared_ptr<extension_framework::pkg::pelagon::GrpcClientConn> conn_;
};

// The secret's data section, made when absent.
nlohmann::json& DataOf(Unstructured& secret) {
  nlohmann::json& data = secret.content()["data"];
  if (!data.is_object()) data = nlohmann::json::object();
  return data;
}

bool HasData(const Unstructured& secret) {
  const nlohmann::json* data = secret.Field({"data"});
  return data != nullptr && data->is_object() && !data->empty();
}

// The bytes under `key` (the text itself when it is no base64), nullopt
// when the key is absent.
std::optional<std::string> StoredValue(const Unstructured& secret, const char* key) {
  const nlohmann::json* data = secret.Field({"data"});
  if (data == nullptr || !data->is_object()) return std::nullopt;
  auto it = data->find(key);
  if (it == data->end()) return std::nullopt;
  if (!it->is_string()) return it->dump();
  auto bytes = platform::kube::Base64Decode(it->get<std::string>());
  return bytes.ok() ? *bytes : it->get<std::string>();
}

// Held by a rotation from its read of the secret to its last write: one
// that read between another's write of the current key and its removal of
// the staged copy would be asked with a token that one retires, and take
// the staged copy's removal for a newer token, dropping its own.
std::mutex& RotationMutex() {
  static std::mutex mu;
  return mu;
}

// The record of `token` as the secret's key holds it (before the API's own
// encoding).
std::string StoredRecord(const std::string& token) {
  return platform::kube::Base64Encode(nlohmann::json{{"access_token", token}}.dump());
}

}  // namespace

std::shared_ptr<SecretClient> NewSecretClient(std::shared_ptr<platform::kube::Client> client) {
  return std::make_shared<APISecretClient>(std::move(client));
}

std::shared_ptr<GRPCClientProvider> NewGRPCClientProvider(
    std::shared_ptr<extension_framework::pkg::pelagon::GrpcClientConn> conn) {
  return std::make_shared<ConnProvider>(std::move(conn));
}

Result<std::string> PXQCommunicator::RefreshToken(const Context& ctx) const {
  auto resp = provider_->TokenClient()->Refresh(ctx, tokenclient::pb::RefreshRequest());
  if (!resp.ok()) {
    const auto* rpc = resp.status().Find<platform::rpc::RpcStatus>();
    return platform::rpc::FromGrpc(
        grpc::Status(platform::rpc::CodeOf(resp.status()),
                     "refresh agent token from backend: " +
                         (rpc != nullptr ? rpc->message : resp.status().message())));
  }
  if (resp->token().empty()) return Status::Error("empty token received");
  return resp->token();
}

Result<std::string> GetAccessTokenInfo(const Unstructured& secret, const std::string& key) {
  if (!HasData(secret)) return Status::Error("empty data in access secret");
  const nlohmann::json& data = *secret.Field({"data"});
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) {
    return Status::Error("access secret doesn't have " + key + " key");
  }
  // The API's own encoding, then the record's.
  auto stored = platform::kube::Base64Decode(it->get<std::string>());
  if (!stored.ok()) return Status::Wrap("decode access token secret: ", stored.status());
  auto record = platform::kube::Base64Decode(*stored);
  if (!record.ok()) return Status::Wrap("decode access token secret: ", record.status());
  auto token = extension_framework::pkg::auth::ParseTokenInfo(*record);
  if (!token.ok()) return Status::Wrap("json unmarshal v2 agent token: ", token.status());
  return token;
}

RefreshHandler::RefreshHandler(Context detach_ctx, std::shared_ptr<SecretClient> client,
                               AccessSecretRef secret, PXQCommunicator pxq)
    : detach_ctx_(std::move(detach_ctx)),
      client_(std::move(client)),
      secret_(std::move(secret)),
      pxq_client_(std::move(pxq)) {}

Status RefreshHandler::Handle(const Context& ctx) {
  // One rotation at a time in the process, whichever handler runs it.
  std::lock_guard<std::mutex> one_at_a_time(RotationMutex());
  auto log = log_::FromContext(ctx);
  // The control plane may have retired the token a kept one was asked with,
  // so a kept token is stored before another is asked for.
  if (pending_) {
    Status err = UpdateToken(ctx, *pending_);
    if (err.ok()) {
      log.Info("updated access token secret with v2 auth token");
      return Status();
    }
    // Still kept: the write is tried again on the next pass.
    if (pending_) {
      return Status::Wrap("error updating agent token with token issued by an earlier try, ", err);
    }
    // The secret holds tokens put there since; they are what counts now.
    log.WithError(err).Warn("dropped the token issued by an earlier try");
  }
  TokenKeys read;
  auto token = GetNewAgentToken(ctx, kAccessTokenInfoKey, &read);
  if (token.ok()) {
    if (Status err = UpdateToken(ctx, {*token, read}); !err.ok()) {
      return Status::Wrap(
          std::string("error updating agent token with new refreshed token using ") +
              kAccessTokenInfoKey + " key, ",
          err);
    }
    log.Info("updated access token secret with v2 auth token");
    return Status();
  }
  log.WithError(token.status())
      .Warnf("failed to refresh agent token with %s key", kAccessTokenInfoKey);
  auto staged = GetNewAgentToken(ctx, kNewAccessTokenInfoKey, &read);
  if (!staged.ok()) {
    return Status::Wrap(
        std::string("error refreshing agent token with ") + kNewAccessTokenInfoKey + " key, ",
        staged.status());
  }
  // The staged token may now be retired as well: the new one replaces it
  // under the staged key before anything else is written.
  if (Status err = UpdateToken(ctx, {*staged, read}); !err.ok()) {
    return Status::Wrap(std::string("error updating agent token with new refreshed token using ") +
                            kNewAccessTokenInfoKey + " key, ",
                        err);
  }
  log.Info("updated access token secret with v2 auth token with previous backup token");
  return Status();
}

Result<std::string> RefreshHandler::GetNewAgentToken(const Context& ctx, const std::string& key,
                                                     TokenKeys* read) {
  auto [bounded, cancel] = platform::WithTimeout(ctx, secret_.connect_timeout);
  auto secret = ReadAccessSecret(bounded);
  if (!secret.ok()) return Status::Wrap("error reading access secret, ", secret.status());
  auto token = GetAccessTokenInfo(*secret, key);
  if (!token.ok()) return Status::Wrap("error getting access token, ", token.status());
  *read = {StoredValue(*secret, kAccessTokenInfoKey), StoredValue(*secret, kNewAccessTokenInfoKey)};
  Context authed =
      platform::rpc::WithOutgoingMetadata(bounded, {{"authorization", "Bearer " + *token}});
  auto fresh = pxq_client_.RefreshToken(authed);
  cancel();
  return fresh;
}

Result<Unstructured> RefreshHandler::ReadAccessSecret(const Context& ctx) {
  auto [bounded, cancel] = platform::WithTimeout(ctx, secret_.connect_timeout);
  auto secret = client_->Get(bounded, secret_.ns, secret_.name);
  cancel();
  if (!secret.ok()) return Status::Wrap("error reading access secret, ", secret.status());
  return secret;
}

Status RefreshHandler::ModifySecret(const Context& ctx,
                                    const std::function<Status(Unstructured&, bool& write)>& edit,
                                    std::string_view update_error) {
  Status last;
  for (int attempt = 0; attempt < kConflictTries; ++attempt) {
    if (attempt > 0) {
      // Apart by a little more than a round trip, so that a busy writer of
      // another key does not win every time.
      ctx.WaitFor(platform::backoff::Jitter(kConflictPause, 0.1));
    }
    auto secret = ReadAccessSecret(ctx);
    if (!secret.ok()) return secret.status();
    bool write = true;
    if (Status err = edit(*secret, write); !err.ok()) return err;
    if (!write) return Status();
    auto [bounded, cancel] = platform::WithTimeout(ctx, secret_.connect_timeout);
    auto updated = client_->Update(bounded, *secret);
    cancel();
    if (updated.ok()) return Status();
    last = updated.status();
    if (!platform::kube::IsConflict(last)) break;
  }
  return Status::Wrap(update_error, last);
}

Status RefreshHandler::UpdateAccessSecretKey(const Context& ctx, const std::string& key,
                                             const Issued& issued, bool* superseded) {
  const std::string value = StoredRecord(issued.token);
  return ModifySecret(
      ctx,
      [&](Unstructured& secret, bool&) {
        // Each key as it was read to ask for the token, or as this rotation
        // wrote it: anything else was put there since, and is newer.
        auto held = [&](const char* k, const std::optional<std::string>& basis) {
          auto now = StoredValue(secret, k);
          return now == basis || now == value;
        };
        if (!held(kAccessTokenInfoKey, issued.basis.current) ||
            !held(kNewAccessTokenInfoKey, issued.basis.staged)) {
          *superseded = true;
          return Status::Error(
              "the access secret holds other tokens than when the token was issued");
        }
        DataOf(secret)[key] = platform::kube::Base64Encode(value);
        return Status();
      },
      "error updating access secret, ");
}

Status RefreshHandler::DeleteAccessSecretKey(const Context& ctx, const std::string& key) {
  return ModifySecret(
      ctx,
      [&](Unstructured& secret, bool& write) {
        write = secret.Field({"data"}) != nullptr && secret.Field({"data"})->is_object();
        if (write) DataOf(secret).erase(key);
        return Status();
      },
      "error deleting access secret key, ");
}

Status RefreshHandler::UpdateToken(const Context& ctx, Issued issued) {
  pending_ = std::move(issued);
  for (const char* key : {kNewAccessTokenInfoKey, kAccessTokenInfoKey}) {
    bool superseded = false;
    if (Status err = UpdateAccessSecretKey(ctx, key, *pending_, &superseded); !err.ok()) {
      if (superseded) pending_.reset();
      return Status::Wrap(std::string("error updating agent token in ") + key + " key, ", err);
    }
  }
  // Current now: what is left is tidying.
  pending_.reset();
  if (Status err = DeleteAccessSecretKey(ctx, kNewAccessTokenInfoKey); !err.ok()) {
    log_::FromContext(ctx).WithError(err).Warnf("failed to delete %s key", kNewAccessTokenInfoKey);
  }
  return Status();
}

Result<std::shared_ptr<runnable::Runnable>> NewRefreshHandler(
    platform::manager::Manager& mgr,
    std::shared_ptr<extension_framework::pkg::pelagon::GrpcClientConn> conn, Context detach_ctx,
    std::shared_ptr<config::AgentContext> agent_ctx, const std::vector<runnable::Option>& extra) {
  auto recorder = NewEventRecorder(mgr, kName, agent_ctx->Log());
  if (!recorder.ok()) return Status::Wrap("error creating event recorder: ", recorder.status());
  const auto& ext = *agent_ctx->AgentConfig()->extension_config;
  AccessSecretRef ref{ext.auth_config->auth_access_secret_namespace,
                      ext.auth_config->auth_access_secret_name,
                      ext.pelagon_config->connect_timeout};
  auto handler = std::make_shared<RefreshHandler>(
      detach_ctx, NewSecretClient(mgr.GetAPIClient()), std::move(ref),
      PXQCommunicator(NewGRPCClientProvider(std::move(conn))));
  return runnable::New(kName, handler,
                       HandlerOptions(detach_ctx, *recorder, agent_ctx->Log(), extra));
}

}  // namespace agent::pkg::updater_agent::runnable::token
