/*
 * Runs the option check and the context builder over the same table of inputs and compares their
 * outcomes. Rows that load are then inspected through OpenSSL's getters for verification mode,
 * lowest protocol version, leaf and extra chain; rows that fail must give the exact error text
 * from both functions. A separate test encrypts a freshly made key in memory and expects it to be
 * refused.
 */
#include "platform/tls/client_context.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <string>

#include "platform/tls/pem.h"
#include "platform/tls/policy.h"
#include "test/controlplane/certs.h"

namespace platform::tls {
namespace {

// A certificate block whose body is not a certificate.
constexpr char kBadBlock[] = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";

// Arguments left out mean no client key pair and a checked server chain, so each row spells out
// only what it is about.
ClientTlsOptions O(std::string ca, std::string cert = "", std::string key = "",
                   bool skip_verify = false) {
  ClientTlsOptions o;
  o.ca_pem = std::move(ca);
  o.cert_pem = std::move(cert);
  o.key_pem = std::move(key);
  o.skip_verify = skip_verify;
  return o;
}

// Each part of the set-up loads or fails alone, with an error that names the
// part and never quotes it; the check and the context agree on every row.
TEST(ClientContextTest, EveryPartLoadsOrFailsByName) {
  const test::controlplane::TestCA ca("cp"), other("other");
  // The mismatch row calls ca.Leaf() again to get a key that does not belong to this leaf's
  // certificate.
  const test::controlplane::KeyPair leaf = ca.Leaf();
  const std::string chain = ca.Chain(leaf);
  const std::string roots = ca.root().cert_pem + other.root().cert_pem;
  // Stands in for PEM text in several failing rows. Messages are compared whole, so an error that
  // quoted any of its input would fail the row.
  const std::string secret = "s3cret-key-material";
  // Positions in the wanted texts count from 1: with one good root ahead of kBadBlock, the bad
  // block is certificate 2.
  struct Case {
    const char* name;
    ClientTlsOptions options;
    std::string want;  // empty: loads
    // Certificates expected behind the leaf. For the row with a chain, the leaf is set as the
    // context's own certificate and the loop in NewClientContext starts at index 1, which leaves
    // one to add.
    int extra_chain = 0;
  } cases[] = {
      {"system roots", O(""), ""},
      {"a bundle of two roots", O(roots), ""},
      {"a bundle with comments and other blocks",
       O("# roots\n" + ca.root().cert_pem +
         "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n"),
       ""},
      {"a key pair with its chain", O(roots, chain, leaf.key_pem), "", 1},
      {"a bad bundle is not read when nothing is checked", O(secret, "", "", true), ""},
      {"a garbage bundle", O(secret), "CA bundle: no PEM certificate found"},
      {"one bad certificate among good ones", O(ca.root().cert_pem + kBadBlock + roots),
       "CA bundle: certificate 2 does not parse"},
      {"a bundle cut off", O(ca.root().cert_pem + "-----BEGIN CERTIFICATE-----\nMIIB" + secret),
       "CA bundle: PEM block 2 is not closed"},
      {"a bundle over the bound", O(std::string(kMaxPemBytes + 1, 'A')),
       "CA bundle is larger than 4 MiB"},
      {"a certificate without key", O("", chain, ""),
       "client certificate given without a client key"},
      {"a key without certificate", O("", "", leaf.key_pem),
       "client key given without a client certificate"},
      {"a garbage certificate", O("", secret, leaf.key_pem),
       "client certificate: no PEM certificate found"},
      {"a bad certificate in the chain", O("", leaf.cert_pem + kBadBlock, leaf.key_pem),
       "client certificate: certificate 2 does not parse"},
      {"a garbage key", O("", chain, secret), "client key: no PEM private key found"},
      {"a key that does not match", O("", chain, ca.Leaf().key_pem),
       "client key does not match the client certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status check = CheckClientTlsOptions(c.options);
    auto ctx = NewClientContext(c.options);
    if (c.want.empty()) {
      EXPECT_TRUE(check.ok()) << check.message();
      ASSERT_TRUE(ctx.ok()) << ctx.status().message();
      EXPECT_EQ(SSL_CTX_get_verify_mode(ctx->get()),
                c.options.skip_verify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER);
      EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->get()), kMinProtocolVersion);
      // A context without a key pair must hold no certificate, so presence is compared both ways.
      EXPECT_EQ(SSL_CTX_get0_certificate(ctx->get()) != nullptr, !c.options.cert_pem.empty());
      // Borrowed from the context and not freed here; it stays null when no chain certificate was
      // added, which counts as 0 below.
      STACK_OF(X509)* extra = nullptr;
      SSL_CTX_get0_chain_certs(ctx->get(), &extra);
      EXPECT_EQ(extra == nullptr ? 0 : sk_X509_num(extra), c.extra_chain);
      continue;
    }
    EXPECT_EQ(check.message(), c.want);
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.status().message(), c.want);
  }
}

// An encrypted key is refused at once: nothing may wait on a terminal for
// its password.
TEST(ClientContextTest, AnEncryptedKeyIsRefused) {
  const test::controlplane::TestCA ca("cp");
  const test::controlplane::KeyPair leaf = ca.Leaf();
  // The BIO reads straight from leaf.key_pem without copying, so that string must outlive it.
  BIO* in = BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  ASSERT_NE(key, nullptr);
  BIO* out = BIO_new(BIO_s_mem());
  char pass[] = "password";
  // The length passed is 8: sizeof counts the terminating zero of the 9-byte array, which is not
  // part of the password.
  ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), pass, sizeof pass - 1,
                                          nullptr, nullptr),
            1);
  EVP_PKEY_free(key);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied into a string before the BIO is
  // freed.
  const long n = BIO_get_mem_data(out, &data);
  const std::string encrypted(data, static_cast<size_t>(n));
  BIO_free(out);
  // The certificate is a good one, so Load gets past it and the refusal comes from reading the
  // key, before the two are compared.
  EXPECT_EQ(NewClientContext(O("", leaf.cert_pem, encrypted)).status().message(),
            "client key is encrypted");
}

}  // namespace
}  // namespace platform::tls
