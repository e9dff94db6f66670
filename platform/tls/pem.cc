#include "platform/tls/pem.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>

namespace platform::tls {
namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

BioPtr MemBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";

}  // namespace

std::vector<X509Ptr> ParseCertificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  // Walk the blocks one by one so that one bad block does not hide the ones
  // after it.
  size_t pos = 0;
  while (true) {
    size_t begin = pem.find(kBegin, pos);
    if (begin == std::string_view::npos) break;
    size_t end = pem.find(kEnd, begin + kBegin.size());
    if (end == std::string_view::npos) break;
    size_t close = pem.find("-----", end + kEnd.size());
    if (close == std::string_view::npos) break;
    size_t stop = close + 5;
    std::string_view block = pem.substr(begin, stop - begin);
    pos = stop;
    if (block.substr(kBegin.size(), 12) != "CERTIFICATE-") continue;
    BioPtr bio = MemBio(block);
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (x != nullptr) out.emplace_back(x);
  }
  ERR_clear_error();
  return out;
}

std::string EncodeCertificates(const std::vector<X509Ptr>& certs) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr) return "";
  for (const X509Ptr& c : certs) {
    if (PEM_write_bio_X509(bio.get(), c.get()) != 1) {
      ERR_clear_error();
      return "";
    }
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

Status CheckKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  std::vector<X509Ptr> certs = ParseCertificates(cert_pem);
  if (certs.empty()) {
    return Status::Error("tls: failed to find any PEM data in certificate input");
  }
  BioPtr bio = MemBio(key_pem);
  std::unique_ptr<EVP_PKEY, PKeyDeleter> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (key == nullptr) return Status::Error("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(certs.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return Status::Error("tls: private key does not match public key");
  }
  return Status();
}

}  // namespace platform::tls
