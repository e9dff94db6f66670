#include "extension-framework/pkg/pelagon/testing/certs.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace extension_framework::pkg::pelagon::testing {
namespace {

struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;
using Cert = std::unique_ptr<X509, X509Deleter>;

std::atomic<long> serial{1};

PKey NewKey() { return PKey(EVP_EC_gen("P-256")); }

std::string KeyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, n);
  BIO_free(b);
  return out;
}

std::string CertPem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, n);
  BIO_free(b);
  return out;
}

PKey ReadKey(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  PKey k(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  return k;
}

Cert ReadCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert c(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  return c;
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Signs a certificate for `key` as `subject_cn` by `issuer` (self-signed
// when issuer is null).
KeyPair Make(const std::string& subject_cn, const KeyPair* issuer, bool ca,
             const LeafOptions& leaf) {
  PKey key = NewKey();
  Cert x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), ca ? -3600 : leaf.not_before.count());
  X509_gmtime_adj(X509_getm_notAfter(x.get()), ca ? 48 * 3600 : leaf.not_after.count());
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject_cn.c_str()), -1, -1, 0);
  Cert issuer_cert;
  PKey issuer_key;
  if (issuer != nullptr) {
    issuer_cert = ReadCert(issuer->cert_pem);
    issuer_key = ReadKey(issuer->key_pem);
    X509_set_issuer_name(x.get(), X509_get_subject_name(issuer_cert.get()));
  } else {
    X509_set_issuer_name(x.get(), name);
  }
  X509* issuer_x = issuer ? issuer_cert.get() : x.get();
  AddExt(x.get(), issuer_x, NID_subject_key_identifier, "hash");
  AddExt(x.get(), issuer_x, NID_authority_key_identifier, "keyid");
  if (ca) {
    AddExt(x.get(), issuer_x, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x.get(), issuer_x, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(x.get(), issuer_x, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x.get(), issuer_x, NID_key_usage, "critical,digitalSignature");
    AddExt(x.get(), issuer_x, NID_ext_key_usage, leaf.server_auth ? "serverAuth" : "clientAuth");
    std::string san;
    for (const std::string& d : leaf.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    for (const std::string& ip : leaf.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
    if (!san.empty()) AddExt(x.get(), issuer_x, NID_subject_alt_name, san);
  }
  X509_sign(x.get(), issuer ? issuer_key.get() : key.get(), EVP_sha256());
  return KeyPair{CertPem(x.get()), KeyPem(key.get())};
}

}  // namespace

TestCA::TestCA(const std::string& name) {
  root_ = Make(name + " root", nullptr, true, {});
  intermediate_ = Make(name + " intermediate", &root_, true, {});
}

KeyPair TestCA::Leaf(const LeafOptions& opts) const {
  return Make("leaf", &intermediate_, false, opts);
}

}  // namespace extension_framework::pkg::pelagon::testing
