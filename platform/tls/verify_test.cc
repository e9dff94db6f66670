#include "platform/tls/verify.h"

#include <gtest/gtest.h>

namespace platform::tls {
namespace {

// An empty name would switch OpenSSL's name check off; both forms refuse it.
TEST(ServerChecksTest, AnEmptyHostIsRefused) {
  X509_VERIFY_PARAM* param = X509_VERIFY_PARAM_new();
  EXPECT_EQ(SetServerChecks(param, "").message(),
            "no server name to check the certificate against");
  EXPECT_TRUE(SetServerChecks(param, "proxy.example").ok());
  EXPECT_TRUE(SetServerChecks(param, "::1").ok());
  X509_VERIFY_PARAM_free(param);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  EXPECT_EQ(SetServerChecks(ssl, "").message(), "no server name to check the certificate against");
  EXPECT_TRUE(SetServerChecks(ssl, "proxy.example").ok());
  EXPECT_EQ(SSL_get_security_level(ssl), kChainSecurityLevel);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace platform::tls
