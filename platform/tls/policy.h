#ifndef PLATFORM_TLS_POLICY_H_
#define PLATFORM_TLS_POLICY_H_

// The process's TLS policy: only FIPS-approved protocol versions, cipher
// suites, key-exchange groups and signature schemes. No FIPS-validated
// module ships with the distribution, so the policy is enforced by
// configuration of the OpenSSL that every TLS stack of the process uses.
//
// Two ways to apply it:
// - ApplyProcessPolicy() installs the policy as OpenSSL's system default, so
//   every SSL_CTX created afterwards starts from it (gRPC's transport among
//   them). Libraries that set a field explicitly override that field.
// - The constants below, for a library that is configured per connection,
//   e.g. libcurl:
//     curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
//     curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, platform::tls::kTls12CipherList);
//     curl_easy_setopt(h, CURLOPT_TLS13_CIPHERS, platform::tls::kTls13CipherSuites);
//     curl_easy_setopt(h, CURLOPT_SSL_EC_CURVES, platform::tls::kGroups);
//   or, on an SSL_CTX of one's own, ApplyToContext().

#include <openssl/ssl.h>

#include "platform/status/status.h"

namespace platform::tls {

// Lowest protocol version: TLS 1.2.
inline constexpr int kMinProtocolVersion = TLS1_2_VERSION;
inline constexpr char kMinProtocolName[] = "TLSv1.2";

// TLS 1.2 suites: ECDHE key exchange with AES-GCM only.
inline constexpr char kTls12CipherList[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384";

// TLS 1.3 suites: AES-GCM only (no ChaCha20-Poly1305).
inline constexpr char kTls13CipherSuites[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";

// Key-exchange groups: NIST P-256 and P-384.
inline constexpr char kGroups[] = "P-256:P-384";

// Signature schemes over the approved curves and hashes: ECDSA with P-256 or
// P-384, RSA-PSS and RSA PKCS#1 v1.5 with SHA-256 or SHA-384.
inline constexpr char kSignatureAlgorithms[] =
    "ECDSA+SHA256:ECDSA+SHA384:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:"
    "rsa_pss_pss_sha256:rsa_pss_pss_sha384:RSA+SHA256:RSA+SHA384";

// Installs the policy as OpenSSL's system default for every SSL_CTX created
// from now on, and sets gRPC's TLS 1.2 suite list. Idempotent and safe from
// any thread; the first call's result is returned to every later caller.
// Call it before the first TLS connection.
Status ApplyProcessPolicy();

// Applies the policy to one context (version floor, suites, groups,
// signature schemes).
Status ApplyToContext(SSL_CTX* ctx);

}  // namespace platform::tls

#endif  // PLATFORM_TLS_POLICY_H_
