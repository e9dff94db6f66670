#ifndef PLATFORM_TLS_CLIENT_CONTEXT_H_
#define PLATFORM_TLS_CLIENT_CONTEXT_H_

// The one set-up of a TLS client's context: the roots a server's chain must
// lead to, the client's key pair and the process's TLS policy. Every part
// given must load; a bad one fails with an error that names it.

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "platform/status/status.h"

namespace platform::tls {

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// What a client's context is made of.
struct ClientTlsOptions {
  // PEM roots the server's chain must lead to; empty: the system's default
  // paths. Not read when skip_verify is set.
  std::string ca_pem;
  // PEM client certificate (its chain after it) and its key: both or
  // neither.
  std::string cert_pem;
  std::string key_pem;
  // No check of the server's chain at all.
  bool skip_verify = false;
};

// Checks every part of `options` by the rule NewClientContext applies,
// without making a context: for a TLS stack that loads the PEM texts
// itself. Errors name the part ("CA bundle", "client certificate", "client
// key") and never quote it.
Status CheckClientTlsOptions(const ClientTlsOptions& options);

// A client context of `options` with the TLS policy applied and the
// server's chain checked (SSL_VERIFY_PEER) unless skip_verify; the name
// check is the caller's (SetServerChecks of each connection). Fails as
// CheckClientTlsOptions does, or when the system's roots do not load.
Result<SslCtxPtr> NewClientContext(const ClientTlsOptions& options);

}  // namespace platform::tls

#endif  // PLATFORM_TLS_CLIENT_CONTEXT_H_
