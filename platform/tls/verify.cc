#include "platform/tls/verify.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <string>

#include "platform/tls/pem.h"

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

// A host name as it may be matched against DNS names with wildcards: after
// one trailing dot is set aside, non-empty labels of letters, digits, '_'
// and '-' (not first), and not "*".
bool WellFormedHostName(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host == "*") return false;
  size_t at = 0;
  while (true) {
    const size_t dot = host.find('.', at);
    const std::string_view label =
        host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (label.empty()) return false;
    for (size_t i = 0; i < label.size(); ++i) {
      const char c = label[i];
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || (c == '-' && i != 0);
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    at = dot + 1;
  }
}

// A copy of `cert` without its extended key usages passes the server
// purpose check at `depth`.
bool ServerPurposeWithoutUsages(X509* cert, int depth) {
  X509Ptr copy(X509_dup(cert));
  if (copy == nullptr) return false;
  for (int at; (at = X509_get_ext_by_NID(copy.get(), NID_ext_key_usage, -1)) >= 0;) {
    X509_EXTENSION_free(X509_delete_ext(copy.get(), at));
  }
  // Encoded anew and parsed again, so that nothing OpenSSL kept of the
  // original remains.
  if (i2d_re_X509_tbs(copy.get(), nullptr) <= 0) return false;
  unsigned char* der = nullptr;
  const int len = i2d_X509(copy.get(), &der);
  if (len <= 0) return false;
  const unsigned char* p = der;
  X509Ptr plain(d2i_X509(nullptr, &p, len));
  OPENSSL_free(der);
  return plain != nullptr &&
         X509_check_purpose(plain.get(), X509_PURPOSE_SSL_SERVER, depth > 0 ? 1 : 0) == 1;
}

// OpenSSL takes a certificate whose extended key usages lack serverAuth as
// unfit for a server even when they include anyExtendedKeyUsage, which some
// issuers give their intermediates; such a certificate is good for any
// usage, when the rest of the server purpose check passes.
int AcceptAnyUsage(int ok, X509_STORE_CTX* ctx) {
  if (ok == 1 || X509_STORE_CTX_get_error(ctx) != X509_V_ERR_INVALID_PURPOSE) return ok;
  X509* cert = X509_STORE_CTX_get_current_cert(ctx);
  if (cert == nullptr || (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) == 0 ||
      (X509_get_extended_key_usage(cert) & XKU_ANYEKU) == 0 ||
      !ServerPurposeWithoutUsages(cert, X509_STORE_CTX_get_error_depth(ctx))) {
    return ok;
  }
  X509_STORE_CTX_set_error(ctx, X509_V_OK);
  return 1;
}

Status SetParamChecks(X509_VERIFY_PARAM* param, std::string_view host) {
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
    // The name without its trailing dot is the same name; the one with it
    // still matches a DNS name written with the dot.
    if (ok == 1 && name.back() == '.' && WellFormedHostName(name)) {
      ok = X509_VERIFY_PARAM_add1_host(param, name.c_str(), name.size() - 1);
    }
  }
  if (ok != 1) return Status::Error("invalid server name to check the certificate against");
  return Status();
}

}  // namespace

Status SetServerChecks(X509_STORE_CTX* ctx, std::string_view host) {
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  if (param == nullptr) return Status::Error("the certificate check is not set up");
  if (Status st = SetParamChecks(param, host); !st.ok()) return st;
  X509_STORE_CTX_set_verify_cb(ctx, AcceptAnyUsage);
  return Status();
}

Status SetServerChecks(SSL* ssl, std::string_view host) {
  SSL_set_security_level(ssl, kChainSecurityLevel);
  if (Status st = SetParamChecks(SSL_get0_param(ssl), host); !st.ok()) return st;
  SSL_set_verify(ssl, SSL_get_verify_mode(ssl), AcceptAnyUsage);
  return Status();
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
