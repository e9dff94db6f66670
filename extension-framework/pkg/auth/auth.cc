/*
 * Puts the token of the access secret on a call context as its authorization header. Each call
 * repeats the whole path of secret read, base64 decoding, JSON parsing and header check, and
 * nothing is kept in between, so a changed secret takes effect without a restart. A step that
 * fails logs its error and returns it wrapped, and no context is handed back.
 */
#include "extension-framework/pkg/auth/auth.h"

#include <nlohmann/json.hpp>

#include "platform/kube/base64.h"
#include "platform/kube/gojson.h"

namespace extension_framework::pkg::auth {
namespace {

using platform::Result;
using platform::Status;

class AuthContextImpl : public AuthContext {
 public:
  AuthContextImpl(AuthConfig c, platform::log_::Logger log)
      : aconfig_(std::move(c)), log_(std::move(log)) {}

  Result<platform::Context> GetPelagonAuthContext(const platform::Context& ctx,
                                                  kubereader::KubeReader& reader) const override {
    auto secret = reader.GetSecret(ctx, aconfig_.auth_access_secret_namespace,
                                   aconfig_.auth_access_secret_name);
    Status err = secret.status();
    // A read can succeed and still find no secret, which shows as an empty optional. Turning that
    // into an error here is what makes the dereference of *secret below valid.
    if (secret.ok() && !secret->has_value()) {
      err = Status::Error("secrets \"" + aconfig_.auth_access_secret_name + "\" not found");
    }
    if (!err.ok()) {
      log_.WithError(err).Errorf("failed to read secret %s from namespace %s",
                                 aconfig_.auth_access_secret_name.c_str(),
                                 aconfig_.auth_access_secret_namespace.c_str());
      return Status::Wrap("read secret: ", err);
    }
    std::string value;
    // A missing key needs no branch of its own: the empty value decodes to empty text, which
    // ParseTokenInfo then refuses as an unexpected end of JSON input.
    if (auto it = (*secret)->data.find(kAccessTokenInfoKey); it != (*secret)->data.end()) {
      value = it->second;
    }
    auto decoded = platform::kube::Base64Decode(value);
    if (!decoded.ok()) {
      log_.WithError(decoded.status()).Error("access token decode error");
      return Status::Wrap("access token decode error: ", decoded.status());
    }
    auto token = ParseTokenInfo(*decoded);
    if (!token.ok()) {
      log_.WithError(token.status()).Error("access token unmarshal error");
      return Status::Wrap("access token unmarshal error: ", token.status());
    }
    // An empty token is let through and gives the value "Bearer " with nothing after the space.
    platform::rpc::Metadata md = {{"authorization", "Bearer " + *token}};
    // A byte that no header may hold would abort the process inside the
    // transport; the error must not quote the token.
    if (Status st = platform::rpc::ValidateMetadata(md); !st.ok()) {
      log_.WithError(st).Error("access token is not a valid header value");
      return Status::Wrap("access token is not a valid header value: ", st);
    }
    // The new pair takes the place of outgoing metadata already on ctx; it is not merged with it.
    return platform::rpc::WithOutgoingMetadata(ctx, std::move(md));
  }

 private:
  AuthConfig aconfig_;
  platform::log_::Logger log_;
};

}  // namespace

// Errors name the position, never the text (the record holds the token).
Result<std::string> ParseTokenInfo(const std::string& json_text) {
  auto parsed = platform::kube::ParseJSON(json_text);
  if (!parsed.ok()) return parsed.status();
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return Status::Error("token record is not a JSON object");
  auto it = j.find("access_token");
  // Null has to be caught before the string check, which would report it as a wrong type.
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Status::Error("access_token is not a string");
  return it->get<std::string>();
}

std::shared_ptr<AuthContext> NewAuthContext(AuthConfig config, platform::log_::Logger log) {
  return std::make_shared<AuthContextImpl>(std::move(config), std::move(log));
}

}  // namespace extension_framework::pkg::auth
