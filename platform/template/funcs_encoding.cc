// Base64 and base32 (standard alphabets, with padding) and the hashes.

#include <openssl/evp.h>

#include <cstdint>

#include "platform/encoding/base64.h"
#include "platform/template/funcs.h"

namespace platform::template_::internal_ {

namespace {

using P = Param;

std::string Digest(const EVP_MD* md, std::string_view in) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), buf, &len, md, nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[buf[i] >> 4];
    out += kHex[buf[i] & 15];
  }
  return out;
}

uint32_t Adler32(std::string_view in) {
  uint32_t a = 1, b = 0;
  for (unsigned char c : in) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

template <typename F>
void DefText(FuncMap& m, const std::string& name, F f) {
  Def(m, name, {P::kString}, [f](Call& c) -> Result<Value> {
    // Results are at most twice their input, which is itself bounded.
    std::string out = f(c.args[0].str());
    Status st = c.Reserve(out.size());
    if (!st.ok()) return st;
    return Value::String(std::move(out));
  });
}

}  // namespace

void AddEncodingFuncs(FuncMap& m) {
  DefText(m, "b64enc", [](const std::string& s) { return encoding::Base64Encode(s); });
  DefText(m, "b64dec", [](const std::string& s) {
    std::string out;
    size_t at = 0;
    if (!encoding::Base64Decode(s, out, &at)) {
      return "illegal base64 data at input byte " + std::to_string(at);
    }
    return out;
  });
  DefText(m, "b32enc", [](const std::string& s) { return encoding::Base32Encode(s); });
  DefText(m, "b32dec", [](const std::string& s) {
    std::string out;
    size_t at = 0;
    if (!encoding::Base32Decode(s, out, &at)) {
      return "illegal base32 data at input byte " + std::to_string(at);
    }
    return out;
  });
  DefText(m, "sha1sum", [](const std::string& s) { return Digest(EVP_sha1(), s); });
  DefText(m, "sha256sum", [](const std::string& s) { return Digest(EVP_sha256(), s); });
  DefText(m, "sha512sum", [](const std::string& s) { return Digest(EVP_sha512(), s); });
  DefText(m, "adler32sum", [](const std::string& s) { return std::to_string(Adler32(s)); });
}

}  // namespace platform::template_::internal_
