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

BioPtr MemBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// The password callback of a key read: an encrypted key is refused and
// marked, never prompted for on a terminal.
int NoPassword(char*, int, int, void* encrypted) {
  *static_cast<bool*>(encrypted) = true;
  return -1;
}

Status TooLarge(std::string_view part) {
  return Status::Error(std::string(part) + " is larger than " + std::to_string(kMaxPemBytes >> 20) +
                       " MiB");
}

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

Result<std::vector<X509Ptr>> ReadCertificates(std::string_view pem, std::string_view part) {
  if (pem.size() > kMaxPemBytes) return TooLarge(part);
  std::vector<X509Ptr> out;
  size_t pos = 0;
  for (size_t blocks = 1;; ++blocks) {
    const size_t begin = pem.find(kBegin, pos);
    if (begin == std::string_view::npos) break;
    const size_t type_end = pem.find(kDashes, begin + kBegin.size());
    const size_t end = type_end == std::string_view::npos
                           ? std::string_view::npos
                           : pem.find(kEnd, type_end + kDashes.size());
    const size_t close = end == std::string_view::npos ? end : pem.find(kDashes, end + kEnd.size());
    const std::string nth = std::to_string(out.size() + 1);
    if (close == std::string_view::npos) {
      return Status::Error(std::string(part) + ": PEM block " + std::to_string(blocks) +
                           " is not closed");
    }
    const size_t stop = close + kDashes.size();
    const std::string_view type =
        pem.substr(begin + kBegin.size(), type_end - begin - kBegin.size());
    const std::string_view block = pem.substr(begin, stop - begin);
    pos = stop;
    if (type != "CERTIFICATE") continue;
    BioPtr bio = MemBio(block);
    X509* x = bio == nullptr ? nullptr : PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    ERR_clear_error();
    if (x == nullptr) {
      return Status::Error(std::string(part) + ": certificate " + nth + " does not parse");
    }
    out.emplace_back(x);
  }
  if (out.empty()) return Status::Error(std::string(part) + ": no PEM certificate found");
  return out;
}

Result<PKeyPtr> ReadPrivateKey(std::string_view pem, std::string_view part) {
  if (pem.size() > kMaxPemBytes) return TooLarge(part);
  BioPtr bio = MemBio(pem);
  bool encrypted = false;
  PKeyPtr key(bio == nullptr ? nullptr
                             : PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, &encrypted));
  ERR_clear_error();
  if (key != nullptr) return key;
  if (encrypted) return Status::Error(std::string(part) + " is encrypted");
  return Status::Error(std::string(part) + ": no PEM private key found");
}

Status CheckKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  auto certs = ReadCertificates(cert_pem, "client certificate");
  if (!certs.ok()) return certs.status();
  auto key = ReadPrivateKey(key_pem, "client key");
  if (!key.ok()) return key.status();
  if (X509_check_private_key(certs->front().get(), key->get()) != 1) {
    ERR_clear_error();
    return Status::Error("client key does not match the client certificate");
  }
  return Status();
}

}  // namespace platform::tls
