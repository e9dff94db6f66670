// Certificate and secret functions that are deterministic: building a
// certificate from given PEM texts, deriving a site password from a master
// password, and AES-256-CBC decryption. Generators of keys, certificates and
// ciphertexts are left out: they need random input.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <map>
#include <memory>

#include "platform/template/funcs.h"

namespace platform::template_::internal_ {

namespace {

using P = Param;

class CertificateObject : public Object {
 public:
  CertificateObject(std::string cert, std::string key)
      : cert_(std::move(cert)), key_(std::move(key)) {}
  std::string TypeName() const override { return "template.certificate"; }
  std::string KindName() const override { return "struct"; }
  std::string Text() const override { return "{" + cert_ + " " + key_ + "}"; }
  bool Field(std::string_view name, Value& out) const override {
    if (name == "Cert") {
      out = Value::String(cert_);
    } else if (name == "Key") {
      out = Value::String(key_);
    } else {
      return false;
    }
    return true;
  }

 private:
  std::string cert_, key_;
};

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

Result<Value> BuildCustomCert(Call& c) {
  std::string cert, key;
  if (!DecodeBase64(c.args[0].str(), cert)) {
    return Status::Error("unable to decode base64 certificate");
  }
  if (!DecodeBase64(c.args[1].str(), key)) {
    return Status::Error("unable to decode base64 private key");
  }
  std::unique_ptr<BIO, BioFree> cb(BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size())));
  std::unique_ptr<X509, X509Free> x(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!x) return Status::Error("error parsing certificate: unable to decode certificate");
  std::unique_ptr<BIO, BioFree> kb(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())));
  // An empty passphrase callback result: encrypted keys fail instead of
  // prompting.
  auto no_pass = [](char*, int, int, void*) { return 0; };
  std::unique_ptr<EVP_PKEY, KeyFree> k(
      PEM_read_bio_PrivateKey(kb.get(), nullptr, no_pass, nullptr));
  if (!k) return Status::Error("error parsing private key: unable to decode private key");
  return Value::FromObject(std::make_shared<CertificateObject>(std::move(cert), std::move(key)));
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

Result<Value> DecryptAES(Call& c) {
  std::string key(32, '\0');
  const std::string& password = c.args[0].str();
  key.replace(0, std::min<size_t>(32, password.size()), password, 0, 32);
  std::string data;
  size_t at = 0;
  if (!DecodeBase64(c.args[1].str(), data, &at)) {
    return Status::Error("illegal base64 data at input byte " + std::to_string(at));
  }
  if (data.size() < 16) return Status::Error("ciphertext too short");
  if (data.size() % 16 != 0) return Status::Error("crypto/cipher: input not full blocks");
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  std::string out(data.size() - 16, '\0');
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(data.data())) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()) + 16,
                        static_cast<int>(data.size() - 16)) != 1) {
    return Status::Error("decryption failed");
  }
  if (out.empty()) return Status::Error("ciphertext too short");
  size_t pad = static_cast<unsigned char>(out.back());
  if (pad > out.size()) return Status::Error("invalid padding");
  out.resize(out.size() - pad);
  return Value::String(std::move(out));
}

}  // namespace

void AddCryptoFuncs(FuncMap& m) {
  Def(m, "buildCustomCert", {P::kString, P::kString}, BuildCustomCert);
  Def(m, "decryptAES", {P::kString, P::kString}, DecryptAES);
}

}  // namespace platform::template_::internal_
