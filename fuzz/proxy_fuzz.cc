// The proxy secret and proxy URLs: any secret gives settings or an error,
// any URL parses or fails, and choosing the proxy for any request URL under
// any no-proxy list answers.
#include "extension-framework/pkg/proxy/proxy.h"
#include "extension-framework/pkg/proxy/url.h"
#include "fuzz/input.h"
#include "platform/deployment/deployment.h"

namespace proxy = extension_framework::pkg::proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the secret's form; then the secret's values and a
  // request URL.
  if (size == 0) return 0;
  const auto p = fuzz::Parts(data + 1, size - 1, 9);
  extension_framework::pkg::kubereader::SecretData secret;
  if (data[0] & 1) {
    secret.annotations[std::string(platform::deployment::kProductAPIDomain) + "/proxy_type"] =
        "transparent";
  }
  const char* keys[] = {"http-url",       "basic-auth-username",   "basic-auth-password",
                        "NO_PROXY",       "tls-server-name",       "tls-root-ca-bundle",
                        "tls-client-key", "tls-client-certificate"};
  for (size_t i = 0; i < 8; ++i) {
    // A set bit 1..7 leaves the key out: an absent key differs from an
    // empty one.
    if (i == 7 || (data[0] & (2u << i)) == 0) secret.data[keys[i]] = p[i];
  }
  const std::string& request = p[8];
  (void)proxy::ParseURL(p[0]);
  (void)proxy::ParseURL(request);
  (void)proxy::BypassProxy(p[4], p[3]);
  auto cfg = proxy::FromSecret(secret);
  if (cfg.ok() && *cfg) (void)(*cfg)->GetProxyURL(request);
  return 0;
}
