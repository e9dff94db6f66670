#include "extension-framework/pkg/auth/auth.h"

#include <nlohmann/json.hpp>

namespace extension_framework::pkg::auth {
namespace {

using platform::Result;
using platform::Status;

// Standard base64 with padding; the error names the first bad byte only.
Result<std::string> DecodeBase64(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto bad = [](size_t i) {
    return Status::Error("illegal base64 data at input byte " + std::to_string(i));
  };
  std::string out;
  size_t i = 0;
  const size_t n = in.size();
  while (i < n) {
    int quad[4];
    size_t got = 0;
    size_t pad = 0;
    for (; got < 4 && i < n; ++got, ++i) {
      if (in[i] == '=') {
        if (got < 2) return bad(i);
        pad = 4 - got;
        for (size_t k = 0; k < pad; ++k, ++i) {
          if (i >= n || in[i] != '=') return bad(i >= n ? n : i);
        }
        break;
      }
      quad[got] = value(in[i]);
      if (quad[got] < 0) return bad(i);
    }
    if (got < 4 && pad == 0) return bad(n);
    if (pad > 0 && i < n) return bad(i);
    out += static_cast<char>((quad[0] << 2) | (quad[1] >> 4));
    if (got > 2) out += static_cast<char>(((quad[1] & 0xf) << 4) | (quad[2] >> 2));
    if (got > 3) out += static_cast<char>(((quad[2] & 0x3) << 6) | quad[3]);
  }
  return out;
}

// Parses the token record. The parser's own messages may quote the input,
// so only the position is kept.
Result<std::string> ParseTokenInfo(const std::string& json_text) {
  if (json_text.empty()) return Status::Error("unexpected end of JSON input");
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(json_text);
  } catch (const nlohmann::json::parse_error& e) {
    return Status::Error("invalid JSON at byte " + std::to_string(e.byte));
  }
  if (!j.is_object()) return Status::Error("token record is not a JSON object");
  auto it = j.find("access_token");
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Status::Error("access_token is not a string");
  return it->get<std::string>();
}

class authContext : public AuthContext {
 public:
  authContext(AuthConfig c, platform::log_::Logger log)
      : aconfig_(std::move(c)), log_(std::move(log)) {}

  Result<platform::Context> GetPelagonAuthContext(const platform::Context& ctx,
                                                  pelagon::KubeReader& reader) const override {
    auto secret =
        reader.GetSecret(ctx, aconfig_.AuthAccessSecretNamespace, aconfig_.AuthAccessSecretName);
    Status err = secret.status();
    if (secret.ok() && !secret->has_value()) {
      err = Status::Error("secrets \"" + aconfig_.AuthAccessSecretName + "\" not found");
    }
    if (!err.ok()) {
      log_.WithError(err).Errorf("failed to read secret %s from namespace %s",
                                 aconfig_.AuthAccessSecretName.c_str(),
                                 aconfig_.AuthAccessSecretNamespace.c_str());
      return Status::Wrap("read secret: ", err);
    }
    std::string value;
    if (auto it = (*secret)->data.find(kAccessTokenInfoKey); it != (*secret)->data.end()) {
      value = it->second;
    }
    auto decoded = DecodeBase64(value);
    if (!decoded.ok()) {
      log_.WithError(decoded.status()).Error("access token decode error");
      return Status::Wrap("access token decode error: ", decoded.status());
    }
    auto token = ParseTokenInfo(*decoded);
    if (!token.ok()) {
      log_.WithError(token.status()).Error("access token unmarshal error");
      return Status::Wrap("access token unmarshal error: ", token.status());
    }
    return platform::rpc::WithOutgoingMetadata(ctx, {{"authorization", "Bearer " + *token}});
  }

 private:
  AuthConfig aconfig_;
  platform::log_::Logger log_;
};

}  // namespace

std::shared_ptr<AuthContext> NewAuthContext(AuthConfig config, platform::log_::Logger log) {
  return std::make_shared<authContext>(std::move(config), std::move(log));
}

}  // namespace extension_framework::pkg::auth
