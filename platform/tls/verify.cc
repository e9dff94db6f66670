#include "platform/tls/verify.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

namespace platform::tls {
namespace {

bool IsIPAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// "" for an allowed key, else what the key is.
std::string DisallowedKey(X509* cert) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr) return "no public key";
  const int type = EVP_PKEY_get_base_id(key);
  switch (type) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS: {
      const int bits = EVP_PKEY_get_bits(key);
      return bits >= 2048 ? "" : "RSA-" + std::to_string(bits);
    }
    case EVP_PKEY_EC: {
      char group[64] = {0};
      size_t len = 0;
      if (EVP_PKEY_get_group_name(key, group, sizeof(group), &len) != 1) return "EC";
      const std::string name(group, len);
      return name == "prime256v1" || name == "secp384r1" ? "" : "EC " + name;
    }
    default: {
      const char* name = OBJ_nid2sn(type);
      return name != nullptr ? name : "key type " + std::to_string(type);
    }
  }
}

}  // namespace

Status SetServerChecks(X509_VERIFY_PARAM* param, std::string_view host) {
  if (host.empty()) return Status::Error("no server name to check the certificate against");
  const std::string name(host);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set_auth_level(param, kChainSecurityLevel);
  int ok = 0;
  if (IsIPAddress(name)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  if (ok != 1) return Status::Error("invalid server name to check the certificate against");
  return Status();
}

Status SetServerChecks(SSL* ssl, std::string_view host) {
  SSL_set_security_level(ssl, kChainSecurityLevel);
  return SetServerChecks(SSL_get0_param(ssl), host);
}

std::string DisallowedChainKey(STACK_OF(X509) * chain) {
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    if (std::string key = DisallowedKey(cert); !key.empty()) {
      char subject[256] = {0};
      X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof(subject));
      return "x509: key not allowed by the TLS policy: " + key + " (" + subject + ")";
    }
  }
  return "";
}

}  // namespace platform::tls
