// Certificate and secret functions that are deterministic: building a
// certificate from given PEM texts, deriving a site password from a master
// password, and AES-256-CBC decryption. Generators of keys, certificates and
// ciphertexts are left out: they need random input.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/encoding/base64.h"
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
  if (!encoding::Base64Decode(c.args[0].str(), cert)) {
    return Status::Error("unable to decode base64 certificate");
  }
  if (!encoding::Base64Decode(c.args[1].str(), key)) {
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
  if (!encoding::Base64Decode(c.args[1].str(), data, &at)) {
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

// Site passwords (a published algorithm): a key is derived from the master
// password with scrypt, salted with a fixed scope text and the user name;
// HMAC-SHA256 of the scope, the site name and the counter under that key
// picks a template of character classes and a character of each class.
constexpr std::string_view kPasswordScope = "com.lyndir.masterpassword";

const std::map<std::string, std::vector<std::string>, std::less<>>& PasswordTemplates() {
  static const auto* t = new std::map<std::string, std::vector<std::string>, std::less<>>{
      {"maximum", {"anoxxxxxxxxxxxxxxxxx", "axxxxxxxxxxxxxxxxxno"}},
      {"long",
       {"CvcvnoCvcvCvcv", "CvcvCvcvnoCvcv", "CvcvCvcvCvcvno", "CvccnoCvcvCvcv", "CvccCvcvnoCvcv",
        "CvccCvcvCvcvno", "CvcvnoCvccCvcv", "CvcvCvccnoCvcv", "CvcvCvccCvcvno", "CvcvnoCvcvCvcc",
        "CvcvCvcvnoCvcc", "CvcvCvcvCvccno", "CvccnoCvccCvcv", "CvccCvccnoCvcv", "CvccCvccCvcvno",
        "CvcvnoCvccCvcc", "CvcvCvccnoCvcc", "CvcvCvccCvccno", "CvccnoCvcvCvcc", "CvccCvcvnoCvcc",
        "CvccCvcvCvccno"}},
      {"medium", {"CvcnoCvc", "CvcCvcno"}},
      {"short", {"Cvcn"}},
      {"basic", {"aaanaaan", "aannaaan", "aaannaaa"}},
      {"pin", {"nnnn"}},
  };
  return *t;
}

std::string_view PasswordClass(char c) {
  switch (c) {
    case 'V':
      return "AEIOU";
    case 'C':
      return "BCDFGHJKLMNPQRSTVWXYZ";
    case 'v':
      return "aeiou";
    case 'c':
      return "bcdfghjklmnpqrstvwxyz";
    case 'A':
      return "AEIOUBCDFGHJKLMNPQRSTVWXYZ";
    case 'a':
      return "AEIOUaeiouBCDFGHJKLMNPQRSTVWXYZbcdfghjklmnpqrstvwxyz";
    case 'n':
      return "0123456789";
    case 'o':
      return "@&%?,=[]_:-+*$#!'^~;()/.";
    default:  // 'x'
      return "AEIOUaeiouBCDFGHJKLMNPQRSTVWXYZbcdfghjklmnpqrstvwxyz0123456789!@#$%^&*()";
  }
}

void AppendBig32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// One derivation takes 32 MiB and a good fraction of a second: it counts
// as 4 MiB of the execution's work, so that a template derives at most a
// handful.
constexpr size_t kDerivationCost = 4 << 20;

Result<Value> DerivePassword(Call& c) {
  const uint32_t counter = static_cast<uint32_t>(c.args[0].uint_value());
  const std::string& type = c.args[1].str();
  const std::string& password = c.args[2].str();
  const std::string& user = c.args[3].str();
  const std::string& site = c.args[4].str();
  const auto& templates = PasswordTemplates();
  auto it = templates.find(type);
  // The library gives its failures as the result text.
  if (it == templates.end()) return Value::String("cannot find password template " + type);
  Status st = c.Charge(kDerivationCost);
  if (!st.ok()) return st;
  std::string salt(kPasswordScope);
  AppendBig32(salt, static_cast<uint32_t>(user.size()));
  salt += user;
  unsigned char key[64];
  if (EVP_PBE_scrypt(password.data(), password.size(),
                     reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), 32768, 8, 2,
                     64 << 20, key, sizeof(key)) != 1) {
    return Value::String("failed to derive password: scrypt failed");
  }
  std::string message(kPasswordScope);
  AppendBig32(message, static_cast<uint32_t>(site.size()));
  message += site;
  AppendBig32(message, counter);
  unsigned char seed[EVP_MAX_MD_SIZE];
  unsigned int seed_len = 0;
  if (HMAC(EVP_sha256(), key, sizeof(key), reinterpret_cast<const unsigned char*>(message.data()),
           message.size(), seed, &seed_len) == nullptr) {
    return Value::String("failed to derive password: hmac failed");
  }
  const std::string& pattern = it->second[seed[0] % it->second.size()];
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    std::string_view chars = PasswordClass(pattern[i]);
    out += chars[seed[i + 1] % chars.size()];
  }
  return Value::String(std::move(out));
}

}  // namespace

void AddCryptoFuncs(FuncMap& m) {
  Def(m, "derivePassword", {P::kUint32, P::kString, P::kString, P::kString, P::kString},
      DerivePassword);
  Def(m, "buildCustomCert", {P::kString, P::kString}, BuildCustomCert);
  Def(m, "decryptAES", {P::kString, P::kString}, DecryptAES);
}

}  // namespace platform::template_::internal_
