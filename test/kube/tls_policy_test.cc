// The Kubernetes client on its own, in a process that never installed the
// process-wide TLS default: every connection it makes must still refuse a
// server outside the approved policy.

#include <gtest/gtest.h>

#include <string>

#include "extension-framework/pkg/pelagon/testing/net.h"
#include "platform/context/context.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/kube/discovery.h"
#include "platform/tls/testing/policy_cases.h"
#include "test/controlplane/certs.h"

namespace {

namespace kube = platform::kube;
namespace testing = extension_framework::pkg::pelagon::testing;

TEST(KubeTransportTlsPolicy, ServersOutsideThePolicyAreRefused) {
  test::controlplane::TestCA ca("kube-tls");
  test::controlplane::KeyPair leaf = ca.Leaf();
  for (const auto& c : platform::tls::testing::PolicyServerCases()) {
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
    server.AwaitHandshake();
    if (c.accepted) {
      EXPECT_GT(server.handshakes_ok(), 0);
    } else {
      EXPECT_EQ(server.handshakes_ok(), 0);
      EXPECT_GT(server.handshakes_failed(), 0);
    }
  }
}

}  // namespace
