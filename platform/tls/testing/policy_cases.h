#ifndef PLATFORM_TLS_TESTING_POLICY_CASES_H_
#define PLATFORM_TLS_TESTING_POLICY_CASES_H_

// Server settings for tests of a TLS client against the process's policy:
// each case configures a test server's context and says whether a client
// that follows the policy completes the handshake.

#include <openssl/ssl.h>

#include <functional>
#include <vector>

namespace platform::tls::testing {

struct ServerCase {
  const char* name;
  std::function<void(SSL_CTX*)> configure;
  bool accepted;
};

// Servers inside the policy and servers offering only a refused version,
// suite or group.
inline std::vector<ServerCase> PolicyServerCases() {
  return {
      {"AES-GCM over TLS 1.3",
       [](SSL_CTX* c) { SSL_CTX_set_ciphersuites(c, "TLS_AES_128_GCM_SHA256"); }, true},
      {"AES-GCM over TLS 1.2",
       [](SSL_CTX* c) {
         SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
         SSL_CTX_set_cipher_list(c, "ECDHE-ECDSA-AES128-GCM-SHA256");
       },
       true},
      {"ChaCha20 only",
       [](SSL_CTX* c) {
         SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
         SSL_CTX_set_ciphersuites(c, "TLS_CHACHA20_POLY1305_SHA256");
       },
       false},
      {"CBC suites over TLS 1.2",
       [](SSL_CTX* c) {
         SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
         SSL_CTX_set_cipher_list(c, "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA");
       },
       false},
      {"X25519 only",
       [](SSL_CTX* c) {
         SSL_CTX_set_ciphersuites(c, "TLS_AES_128_GCM_SHA256");
         SSL_CTX_set1_groups_list(c, "X25519");
       },
       false},
      {"TLS 1.1 only",
       [](SSL_CTX* c) {
         SSL_CTX_set_security_level(c, 0);
         SSL_CTX_set_min_proto_version(c, TLS1_1_VERSION);
         SSL_CTX_set_max_proto_version(c, TLS1_1_VERSION);
       },
       false},
  };
}

}  // namespace platform::tls::testing

#endif  // PLATFORM_TLS_TESTING_POLICY_CASES_H_
