#include "extension-framework/pkg/pelagon/peer_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/log/testing/log_capture.h"
#include "test/controlplane/certs.h"

namespace extension_framework::pkg::pelagon {
namespace {

using test::controlplane::CertOptions;
using test::controlplane::TestCA;

class PeerCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "/peer_check_ca_" + std::to_string(getpid()) + ".pem";
    Write(ca_.root().cert_pem);
    opts_.ca_bundle_file_path = path_;
    opts_.log = log_.logger();
  }
  void TearDown() override { std::remove(path_.c_str()); }
  void Write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }

  TestCA ca_{"cp"};
  TestCA proxy_{"proxy"};
  std::string path_;
  platform::log_::testing::LogCapture log_;
  TlsOptions opts_;
};

TEST_F(PeerCheckTest, Table) {
  CertOptions expired = test::controlplane::LocalhostLeaf();
  expired.not_before = std::chrono::seconds(-7200);
  expired.not_after = std::chrono::seconds(-3600);
  CertOptions client_only = test::controlplane::LocalhostLeaf();
  client_only.server_auth = false;
  // What the TLS policy allows: RSA of 2048 bits and more, P-256 and P-384,
  // SHA-256 and stronger signatures; anything weaker fails.
  auto leaf = [](const std::string& key, const std::string& digest = "SHA256") {
    CertOptions o = test::controlplane::LocalhostLeaf();
    o.key = key;
    o.digest = digest;
    return o;
  };
  CertOptions cn_only = test::controlplane::LocalhostLeaf();
  cn_only.dns_names.clear();
  cn_only.ip_addresses.clear();
  struct Case {
    const char* name;
    std::string chain;
    std::string server_name;
    std::string want;  // "" for success
    // The control plane's bundle ("" for the root) and the proxy's.
    std::string bundle = "";
    std::string proxy_bundle = "";
  } cases[] = {
      {"leaf and intermediate against root", ca_.Chain(ca_.Leaf()), "localhost:443", ""},
      {"ip address", ca_.Chain(ca_.Leaf()), "127.0.0.1:1", ""},
      {"leaf without intermediate", ca_.Leaf().cert_pem, "localhost",
       "verify TLS connection: x509: unable to get local issuer certificate"},
      {"wrong name", ca_.Chain(ca_.Leaf()), "other.example:443",
       "verify TLS connection: x509: hostname mismatch (other.example)"},
      {"expired leaf", ca_.Chain(ca_.Leaf(expired)), "localhost",
       "verify TLS connection: x509: certificate has expired"},
      {"client-auth leaf", ca_.Chain(ca_.Leaf(client_only)), "localhost",
       "verify TLS connection: x509: unsuitable certificate purpose"},
      {"no certificates", "", "localhost",
       "cannot verify the TLS connection: no peer certificates received"},
      {"other CA", TestCA("other").Chain(TestCA("other").Leaf()), "localhost",
       "verify TLS connection: x509: unable to get local issuer certificate"},
      {"bundle of the intermediate alone", ca_.Leaf().cert_pem, "localhost", "",
       ca_.intermediate().cert_pem},
      {"bundle of the intermediate alone, chain sent", ca_.Chain(ca_.Leaf()), "localhost", "",
       ca_.intermediate().cert_pem},
      {"proxy bundle of the intermediate alone", proxy_.Leaf().cert_pem, "localhost", "", "",
       proxy_.intermediate().cert_pem},
      {"intermediate of another CA", ca_.Leaf().cert_pem, "localhost",
       "verify TLS connection: x509: unable to get local issuer certificate",
       proxy_.intermediate().cert_pem},
      {"RSA-2048 leaf", ca_.Chain(ca_.Leaf(leaf("RSA-2048"))), "localhost", ""},
      {"P-384 leaf signed with SHA-384", ca_.Chain(ca_.Leaf(leaf("P-384", "SHA384"))), "localhost",
       ""},
      {"SHA-1-signed leaf", ca_.Chain(ca_.Leaf(leaf("P-256", "SHA1"))), "localhost",
       "verify TLS connection: x509: CA signature digest algorithm too weak"},
      {"RSA-1024 leaf", ca_.Chain(ca_.Leaf(leaf("RSA-1024"))), "localhost",
       "verify TLS connection: x509: EE certificate key too weak"},
      {"secp256k1 leaf", ca_.Chain(ca_.Leaf(leaf("secp256k1"))), "localhost",
       "verify TLS connection: x509: key not allowed by the TLS policy: EC secp256k1 "
       "(/CN=localhost)"},
      {"Ed25519 leaf", ca_.Chain(ca_.Leaf(leaf("ED25519"))), "localhost",
       "verify TLS connection: x509: key not allowed by the TLS policy: ED25519 "
       "(/CN=localhost)"},
      {"secp256k1 leaf under the proxy's CA", proxy_.Chain(proxy_.Leaf(leaf("secp256k1"))),
       "localhost",
       "verify TLS connection: x509: key not allowed by the TLS policy: EC secp256k1 "
       "(/CN=localhost)",
       "", proxy_.root().cert_pem},
      {"SHA-1-signed leaf under the proxy's CA", proxy_.Chain(proxy_.Leaf(leaf("P-256", "SHA1"))),
       "localhost", "verify TLS connection: x509: CA signature digest algorithm too weak", "",
       proxy_.root().cert_pem},
      {"empty host", ca_.Chain(ca_.Leaf()), ":443",
       "verify TLS connection: no server name to check the certificate against (\":443\")"},
      {"empty bracketed host", ca_.Chain(ca_.Leaf()), "[]:443",
       "verify TLS connection: no server name to check the certificate against (\"[]:443\")"},
      {"no server name", ca_.Chain(ca_.Leaf()), "",
       "verify TLS connection: no server name to check the certificate against (\"\")"},
      {"matching CN without subject alternative names", ca_.Chain(ca_.Leaf(cn_only)), "localhost",
       "verify TLS connection: x509: hostname mismatch (localhost)"},
  };
  for (const Case& c : cases) {
    TlsOptions opts = opts_;
    if (!c.bundle.empty()) {
      opts.ca_bundle_file_path.clear();
      opts.ca_bundle_pem = c.bundle;
    }
    opts.proxy_bundle_pem = c.proxy_bundle;
    platform::Status st = VerifyPeerChain(opts, c.chain, c.server_name);
    EXPECT_EQ(st.message(), c.want) << c.name;
  }
}

TEST_F(PeerCheckTest, ReplacedBundleTakesEffectAtNextCheck) {
  TestCA next("next");
  const std::string chain = next.Chain(next.Leaf());
  EXPECT_FALSE(VerifyPeerChain(opts_, chain, "localhost").ok());
  Write(next.root().cert_pem);
  EXPECT_TRUE(VerifyPeerChain(opts_, chain, "localhost").ok());
}

TEST_F(PeerCheckTest, BundleFaults) {
  const std::string chain = ca_.Chain(ca_.Leaf());
  TlsOptions missing = opts_;
  missing.ca_bundle_file_path = path_ + ".absent";
  platform::Status st = VerifyPeerChain(missing, chain, "localhost");
  EXPECT_EQ(st.message().rfind("read QALM Root CA from file: open ", 0), 0u) << st.message();
  ASSERT_EQ(log_.WithMessage("read QALM Root CA from file").size(), 1u);
  EXPECT_EQ(log_.WithMessage("read QALM Root CA from file")[0]["level"], "error");

  TlsOptions none;
  EXPECT_EQ(VerifyPeerChain(none, chain, "localhost").message(),
            "invalid TLS config: no CA bundle provided");

  Write("not a certificate");
  EXPECT_EQ(VerifyPeerChain(opts_, chain, "localhost").message(),
            "invalid QALM TLS config: failed to add QALM root CA bundle to the cert pool");

  Write(ca_.root().cert_pem);
  TlsOptions bad_proxy = opts_;
  bad_proxy.proxy_bundle_pem = "garbage";
  EXPECT_EQ(VerifyPeerChain(bad_proxy, chain, "localhost").message(),
            "invalid proxy config: failed to add proxy root CA bundle to the cert pool");
}

TEST_F(PeerCheckTest, ProxyBundleJoinsTheRoots) {
  TestCA proxy("proxy");
  const std::string resigned = proxy.Chain(proxy.Leaf());
  EXPECT_FALSE(VerifyPeerChain(opts_, resigned, "localhost").ok());
  TlsOptions with_proxy = opts_;
  with_proxy.proxy_bundle_pem = proxy.root().cert_pem;
  EXPECT_TRUE(VerifyPeerChain(with_proxy, resigned, "localhost").ok());
  // The control plane's own chain still passes.
  EXPECT_TRUE(VerifyPeerChain(with_proxy, ca_.Chain(ca_.Leaf()), "localhost").ok());
}

}  // namespace
}  // namespace extension_framework::pkg::pelagon
