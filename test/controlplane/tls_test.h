#ifndef TEST_CONTROLPLANE_TLS_TEST_H_
#define TEST_CONTROLPLANE_TLS_TEST_H_

// The fixture of the tests that talk to the local control plane over TLS:
// one test PKI per suite, and per test a server on a free port presenting
// its chain and a channel that trusts its root and names the server
// "controlplane.test".

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <memory>

#include "test/controlplane/certs.h"
#include "test/controlplane/server.h"

namespace test::controlplane {

class TlsControlPlaneTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pki = GenerateTestPki();
    ASSERT_TRUE(pki.ok()) << pki.status().message();
    pki_ = std::make_unique<TestPki>(*pki);
  }
  static void TearDownTestSuite() { pki_.reset(); }

  // Starts server_ and dials it into conn_ with `args`, to which the
  // server's name and the call authority are added.
  void StartServer(grpc::ChannelArguments args = {}) {
    server_ = std::make_unique<ControlPlaneServer>(
        ServerOptions{pki_->ServerChainPem(), pki_->leaf.key_pem, "", 0});
    ASSERT_TRUE(server_->Start().ok());
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = pki_->root.cert_pem;
    args.SetSslTargetNameOverride("controlplane.test");
    args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, "controlplane.test");
    conn_ = grpc::CreateCustomChannel(server_->address(), grpc::SslCredentials(ssl), args);
  }

  static inline std::unique_ptr<TestPki> pki_;
  std::unique_ptr<ControlPlaneServer> server_;
  std::shared_ptr<grpc::Channel> conn_;
};

}  // namespace test::controlplane

#endif  // TEST_CONTROLPLANE_TLS_TEST_H_
