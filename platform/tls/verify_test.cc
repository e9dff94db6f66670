#include "platform/tls/verify.h"

#include <gtest/gtest.h>

namespace platform::tls {
namespace {

// An empty name would switch OpenSSL's name check off; both forms refuse it.
TEST(ServerChecksTest, AnEmptyHostIsRefused) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* check = X509_STORE_CTX_new();
  ASSERT_EQ(X509_STORE_CTX_init(check, store, nullptr, nullptr), 1);
  EXPECT_EQ(SetServerChecks(check, "").message(),
            "no server name to check the certificate against");
  EXPECT_TRUE(SetServerChecks(check, "proxy.example").ok());
  EXPECT_TRUE(SetServerChecks(check, "::1").ok());
  X509_STORE_CTX_free(check);
  X509_STORE_free(store);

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
