#ifndef TEST_CLUSTER_CERTS_H_
#define TEST_CLUSTER_CERTS_H_

// Throwaway keys and certificates for the test servers and their users.
// Every key is ECDSA P-256: quick to generate and accepted by both servers.

#include <string>
#include <vector>

#include "platform/status/status.h"

namespace test::cluster {

// A certificate and its private key, both PEM.
struct CertKey {
  std::string cert_pem;
  std::string key_pem;
};

// A key pair, both halves PEM (the private key PKCS#8, the public key SPKI).
struct KeyPair {
  std::string private_pem;
  std::string public_pem;
};

// What a certificate issued by IssueCert is for.
enum class CertUse { kServer, kClient };

// A new key pair.
platform::Result<KeyPair> NewKeyPair();

// A new self-signed CA certificate with subject CN=`common_name`.
platform::Result<CertKey> NewCA(const std::string& common_name);

// A certificate signed by `ca` with subject CN=`common_name` and one O entry
// per `organizations` element (the API server reads users' groups from O).
// Server certificates carry `dns_names` and `ip_addresses` as alternative
// names.
platform::Result<CertKey> IssueCert(const CertKey& ca, CertUse use, const std::string& common_name,
                                    const std::vector<std::string>& organizations,
                                    const std::vector<std::string>& dns_names = {},
                                    const std::vector<std::string>& ip_addresses = {});

}  // namespace test::cluster

#endif  // TEST_CLUSTER_CERTS_H_
