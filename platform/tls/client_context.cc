/*
 * Turns PEM texts into an OpenSSL client context in two stages. Load parses the parts and checks
 * that they fit together, touching no SSL_CTX; the check-only entry stops there, so both entries
 * give the same errors for bad input. NewClientContext then applies the policy, the verification
 * mode with its roots, and last the key pair with its chain. The first failure returns, and the
 * smart pointers free what was built so far.
 */
#include "platform/tls/client_context.h"

#include <openssl/err.h>

#include <vector>

#include "platform/tls/pem.h"
#include "platform/tls/policy.h"

namespace platform::tls {
namespace {

// The parts of `options`, loaded: roots (none for the system's or when not
// checked), the client's chain (leaf first) and key.
struct Parts {
  std::vector<X509Ptr> roots;
  std::vector<X509Ptr> chain;
  PKeyPtr key;
};

Result<Parts> Load(const ClientTlsOptions& o) {
  Parts p;
  if (!o.skip_verify && !o.ca_pem.empty()) {
    auto roots = ReadCertificates(o.ca_pem, "CA bundle");
    if (!roots.ok()) return roots.status();
    p.roots = std::move(*roots);
  }
  // Equal emptiness passes: both given or both absent. Past this test an empty certificate means
  // an empty key too, so the return below leaves chain empty and key null, which NewClientContext
  // takes as no client certificate.
  if (o.cert_pem.empty() != o.key_pem.empty()) {
    return Status::Error(o.cert_pem.empty() ? "client key given without a client certificate"
                                            : "client certificate given without a client key");
  }
  if (o.cert_pem.empty()) return p;
  auto chain = ReadCertificates(o.cert_pem, "client certificate");
  if (!chain.ok()) return chain.status();
  auto key = ReadPrivateKey(o.key_pem, "client key");
  if (!key.ok()) return key.status();
  // The key is compared with the leaf, the first certificate of the text; a text that starts with
  // an intermediate fails here.
  if (X509_check_private_key(chain->front().get(), key->get()) != 1) {
    // OpenSSL's error queue belongs to the thread: an entry left behind could be taken for the
    // failure of a later, unrelated TLS call.
    ERR_clear_error();
    return Status::Error("client key does not match the client certificate");
  }
  p.chain = std::move(*chain);
  p.key = std::move(*key);
  return p;
}

}  // namespace

Status CheckClientTlsOptions(const ClientTlsOptions& options) {
  auto parts = Load(options);
  return parts.ok() ? Status() : parts.status();
}

Result<SslCtxPtr> NewClientContext(const ClientTlsOptions& options) {
  auto parts = Load(options);
  if (!parts.ok()) return parts.status();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (ctx == nullptr) {
    ERR_clear_error();
    return Status::Error("tls: cannot make a client context");
  }
  if (Status st = ApplyToContext(ctx.get()); !st.ok()) return st;
  if (options.skip_verify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (parts->roots.empty()) {
      if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        ERR_clear_error();
        return Status::Error("tls: the system's CA certificates do not load");
      }
    } else {
      X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
      for (const X509Ptr& root : parts->roots) {
        // The store takes its own reference; a root given twice is added once.
        if (X509_STORE_add_cert(store, root.get()) != 1) {
          ERR_clear_error();
          return Status::Error("CA bundle: a certificate cannot be added to the roots");
        }
      }
    }
  }
  if (parts->key == nullptr) return ctx;
  // Both calls take their own references, so the leaf and the key are still freed with parts.
  if (SSL_CTX_use_certificate(ctx.get(), parts->chain.front().get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), parts->key.get()) != 1) {
    ERR_clear_error();
    return Status::Error("client certificate: the key pair cannot be used");
  }
  // Sent after the certificate: a server that trusts only the root needs
  // the intermediates.
  for (size_t i = 1; i < parts->chain.size(); ++i) {
    // Takes the certificate on success.
    if (SSL_CTX_add0_chain_cert(ctx.get(), parts->chain[i].get()) != 1) {
      ERR_clear_error();
      return Status::Error("client certificate: certificate " + std::to_string(i + 1) +
                           " cannot be added to the chain");
    }
    // Ownership has moved to the context, so the pointer is let go; otherwise the certificate
    // would be freed twice. On the failure path above it is still ours and is freed with parts.
    parts->chain[i].release();
  }
  return ctx;
}

}  // namespace platform::tls
