#ifndef PLATFORM_TLS_VERIFY_H_
#define PLATFORM_TLS_VERIFY_H_

// How the process judges a server's certificate chain on every TLS
// connection it opens as a client (the control plane's, an HTTPS proxy's):
// one name rule and one key and signature rule, whoever builds the
// connection.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "platform/status/status.h"

namespace platform::tls {

// OpenSSL's security level for a server's chain: keys of 112 bits' strength
// or more and no SHA-1 signatures.
inline constexpr int kChainSecurityLevel = 2;

// Sets on `ctx`, a chain check not yet run, server authentication, the
// security level and the name rule for `host`: an IP address matches the
// certificate's IP address names only; any other host matches its DNS names
// only, never the subject's common name, and a wildcard only as a whole
// left-most label ("*.example.com" matches "a.example.com"; "c*.example.com"
// matches nothing); one trailing dot of a well-formed host name is
// ignored ("cp.example." matches "cp.example"). A certificate whose extended
// key usages include anyExtendedKeyUsage is good for server authentication.
// An empty host fails, since it would switch the name check off.
Status SetServerChecks(X509_STORE_CTX* ctx, std::string_view host);

// The same for the handshake of `ssl`, whose own security level OpenSSL
// applies to the chain; call it before the handshake, after the verify
// mode is set (it replaces the verify callback).
Status SetServerChecks(SSL* ssl, std::string_view host);

// "" when every certificate of `chain` has a key the policy allows (RSA of
// 2048 bits or more, EC on P-256 or P-384), else "x509: key not allowed by
// the TLS policy: " with the key and the certificate's subject.
std::string DisallowedChainKey(STACK_OF(X509) * chain);

}  // namespace platform::tls

#endif  // PLATFORM_TLS_VERIFY_H_
