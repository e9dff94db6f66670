/*
 * Exercises the peer check with certificates issued by throwaway test CAs, and compares the exact
 * error texts. The fixture writes one CA's root to a temporary bundle file and points the shared
 * options at it; tests then rewrite that file or copy and alter the options to reach each outcome.
 * Log output is captured so that failures can also be checked as records.
 */
#include "extension-framework/pkg/pelagon/peer_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "extension-framework/pkg/pelagon/testing/chain_cases.h"
#include "platform/log/testing/log_capture.h"
#include "test/controlplane/certs.h"

namespace extension_framework::pkg::pelagon {
namespace {

using test::controlplane::CertOptions;
using test::controlplane::TestCA;

class PeerCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run in parallel from overwriting each other's
    // bundle.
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
  const TestCA other("other");
  for (const testing::ChainCase& c : testing::ChainCases(ca_, proxy_, other)) {
    TlsOptions opts = opts_;
    // A case with its own bundle must clear the path, since a set path takes precedence over the
    // PEM text.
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
  // The file still holds the fixture's root, so a leaf of `next` is refused. The options stay the
  // same throughout; only the rewritten file turns the result around.
  EXPECT_FALSE(VerifyPeerChain(opts_, chain, "localhost").ok());
  Write(next.root().cert_pem);
  EXPECT_TRUE(VerifyPeerChain(opts_, chain, "localhost").ok());
}

TEST_F(PeerCheckTest, BundleFaults) {
  const std::string chain = ca_.Chain(ca_.Leaf());
  TlsOptions missing = opts_;
  missing.ca_bundle_file_path = path_ + ".absent";
  platform::Status st = VerifyPeerChain(missing, chain, "localhost");
  // Compares just the start, as the rest carries the path and the system's error text.
  EXPECT_EQ(st.message().rfind("read QALM Root CA from file: open ", 0), 0u) << st.message();
  ASSERT_EQ(log_.WithMessage("read QALM Root CA from file").size(), 1u);
  EXPECT_EQ(log_.WithMessage("read QALM Root CA from file")[0]["level"], "error");

  TlsOptions none;
  EXPECT_EQ(VerifyPeerChain(none, chain, "localhost").message(),
            "invalid TLS config: no CA bundle provided");

  // The file is readable and not empty, so the check gets as far as adding certificates and finds
  // none.
  Write("not a certificate");
  EXPECT_EQ(VerifyPeerChain(opts_, chain, "localhost").message(),
            "invalid QALM TLS config: failed to add QALM root CA bundle to the cert pool");

  Write(ca_.root().cert_pem);
  TlsOptions bad_proxy = opts_;
  // A proxy bundle without certificates fails the check even though the control plane's own bundle
  // is valid.
  bad_proxy.proxy_bundle_pem = "garbage";
  EXPECT_EQ(VerifyPeerChain(bad_proxy, chain, "localhost").message(),
            "invalid proxy config: failed to add proxy root CA bundle to the cert pool");
}

TEST_F(PeerCheckTest, ProxyBundleJoinsTheRoots) {
  TestCA proxy("proxy");
  const std::string resigned = proxy.Chain(proxy.Leaf());
  // Without the proxy's root the chain has no anchor; the same chain passes once that root is
  // added.
  EXPECT_FALSE(VerifyPeerChain(opts_, resigned, "localhost").ok());
  TlsOptions with_proxy = opts_;
  with_proxy.proxy_bundle_pem = proxy.root().cert_pem;
  EXPECT_TRUE(VerifyPeerChain(with_proxy, resigned, "localhost").ok());
  // The control plane's own chain still passes.
  EXPECT_TRUE(VerifyPeerChain(with_proxy, ca_.Chain(ca_.Leaf()), "localhost").ok());
}

}  // namespace
}  // namespace extension_framework::pkg::pelagon
