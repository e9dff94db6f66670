// The Kubernetes client on its own, in a process that never installed the
// process-wide TLS default: every connection it makes must still refuse a
// server outside the approved policy.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <functional>
#include <string>

#include "extension-framework/pkg/pelagon/testing/certs.h"
#include "extension-framework/pkg/pelagon/testing/net.h"
#include "platform/context/context.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/kube/discovery.h"

namespace {

namespace kube = platform::kube;
namespace testing = extension_framework::pkg::pelagon::testing;

TEST(KubeTransportTlsPolicy, ServersOutsideThePolicyAreRefused) {
  testing::TestCA ca("kube-tls");
  testing::KeyPair leaf = ca.Leaf();
  struct Case {
    const char* name;
    std::function<void(SSL_CTX*)> configure;
    bool accepted;
  } cases[] = {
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::BareTlsServer server(leaf.key_pem, ca.Chain(leaf), c.configure);
    kube::ClientConfig config;
    config.host = "https://127.0.0.1:" + std::to_string(server.port());
    config.ca_data = ca.root().cert_pem;
    auto client = kube::NewClient(config);
    ASSERT_TRUE(client.ok()) << client.status().message();
    auto [ctx, cancel] =
        platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(5));
    // The server only shakes hands: the request fails either way, what
    // counts is whether the handshake was made.
    (void)kube::DiscoveryClient(*client).ServerVersion(ctx);
    cancel();
    if (c.accepted) {
      EXPECT_GT(server.handshakes_ok(), 0);
    } else {
      EXPECT_EQ(server.handshakes_ok(), 0);
      EXPECT_GT(server.handshakes_failed(), 0);
    }
  }
}

}  // namespace
