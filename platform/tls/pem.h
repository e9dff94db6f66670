#ifndef PLATFORM_TLS_PEM_H_
#define PLATFORM_TLS_PEM_H_

// PEM certificate bundles and key pairs.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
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

struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

// The most text one PEM input may hold: far above any real bundle (the
// system's holds some 200 KiB), and a bound before anything is parsed.
inline constexpr size_t kMaxPemBytes = size_t{4} << 20;

// Every certificate of a PEM text, in order. Blocks that are not
// certificates, or do not parse, are skipped; the result may be empty.
std::vector<X509Ptr> ParseCertificates(std::string_view pem);

// The PEM text of `certs`, in order (empty for none).
std::string EncodeCertificates(const std::vector<X509Ptr>& certs);

// Every certificate of a PEM text, in order, by the rule of every TLS
// client of the process: at least one certificate, and each CERTIFICATE
// block must parse (blocks of other types and text between blocks are
// ignored); an input over kMaxPemBytes or a block left open fails. Errors
// start with `part` ("CA bundle") and say which certificate, never quoting
// the input.
Result<std::vector<X509Ptr>> ReadCertificates(std::string_view pem, std::string_view part);

// The private key of a PEM text, under the same bound; an encrypted key is
// refused, never prompted for. Errors start with `part` and never quote the
// input (a key is a secret).
Result<PKeyPtr> ReadPrivateKey(std::string_view pem, std::string_view part);

// Checks that `cert_pem` holds certificates by ReadCertificates' rule (the
// first is the client's, the rest its chain) and `key_pem` a private key by
// ReadPrivateKey's that matches the first. Errors name the part ("client
// certificate", "client key") and never quote the inputs.
Status CheckKeyPair(std::string_view cert_pem, std::string_view key_pem);

}  // namespace platform::tls

#endif  // PLATFORM_TLS_PEM_H_
