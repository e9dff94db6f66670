#ifndef PLATFORM_TLS_PEM_H_
#define PLATFORM_TLS_PEM_H_

// PEM certificate bundles and key pairs.

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status/status.h"

namespace platform::tls {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Every certificate of a PEM text, in order. Blocks that are not
// certificates, or do not parse, are skipped; the result may be empty.
std::vector<X509Ptr> ParseCertificates(std::string_view pem);

// The PEM text of `certs`, in order (empty for none).
std::string EncodeCertificates(const std::vector<X509Ptr>& certs);

// Checks that `cert_pem` starts with a certificate and `key_pem` holds a
// private key that matches it. The error never quotes the inputs.
Status CheckKeyPair(std::string_view cert_pem, std::string_view key_pem);

}  // namespace platform::tls

#endif  // PLATFORM_TLS_PEM_H_
