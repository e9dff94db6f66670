#include "platform/tls/policy.h"

#include <openssl/conf.h>
#include <openssl/err.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace platform::tls {
namespace {

std::string OpenSSLError() {
  std::string out;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown OpenSSL error" : out;
}

// The OpenSSL configuration whose ssl_conf "system_default" section every
// new SSL_CTX applies.
std::string PolicyConfig() {
  return std::string("openssl_conf = agent_openssl_init\n") +
         "[agent_openssl_init]\n"
         "ssl_conf = agent_ssl_sect\n"
         "[agent_ssl_sect]\n"
         "system_default = agent_tls_policy\n"
         "[agent_tls_policy]\n"
         "MinProtocol = " +
         kMinProtocolName + "\nCipherString = " + kTls12CipherList +
         "\nCiphersuites = " + kTls13CipherSuites + "\nGroups = " + kGroups +
         "\nSignatureAlgorithms = " + kSignatureAlgorithms + "\n";
}

Status LoadPolicy() {
  // gRPC reads its TLS 1.2 suite list from this variable when it first
  // builds TLS credentials; its default list holds the same AES-GCM suites.
  setenv("GRPC_SSL_CIPHER_SUITES", kTls12CipherList, 1);
  OPENSSL_init_ssl(0, nullptr);
  const std::string text = PolicyConfig();
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return Status::Error("tls policy: " + OpenSSLError());
  CONF* conf = NCONF_new(nullptr);
  long err_line = 0;
  Status st;
  if (conf == nullptr || NCONF_load_bio(conf, bio, &err_line) <= 0) {
    st = Status::Error("tls policy: parse configuration: " + OpenSSLError());
  } else if (CONF_modules_load(conf, nullptr, 0) <= 0) {
    st = Status::Error("tls policy: load configuration: " + OpenSSLError());
  }
  NCONF_free(conf);
  BIO_free(bio);
  return st;
}

}  // namespace

Status ApplyProcessPolicy() {
  static std::once_flag once;
  static Status result;
  std::call_once(once, [] { result = LoadPolicy(); });
  return result;
}

Status ApplyToContext(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, kMinProtocolVersion) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTls12CipherList) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, kTls13CipherSuites) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kGroups) != 1 ||
      SSL_CTX_set1_sigalgs_list(ctx, kSignatureAlgorithms) != 1) {
    return Status::Error("tls policy: " + OpenSSLError());
  }
  return Status();
}

}  // namespace platform::tls
