// Base64 and base32 (standard alphabets, with padding) and the hashes.

#include <openssl/evp.h>

#include <cstdint>

#include "platform/template/funcs.h"

namespace platform::template_::internal_ {

namespace {

using P = Param;

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += kB64[n & 63];
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += rest == 2 ? kB64[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Decodes padded text of an alphabet with `bits` bits per character
// (6 for base64, 5 for base32); line breaks are skipped. On failure `error`
// names the offending input byte.
bool DecodePadded(std::string_view in, const char* alphabet, int bits, std::string& out,
                  size_t& error) {
  int table[256];
  for (int& t : table) t = -1;
  for (int i = 0; alphabet[i] != 0; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  size_t group = bits == 6 ? 4 : 8;
  // Valid numbers of data characters in a final, padded group.
  auto valid_tail = [bits](size_t n) {
    return bits == 6 ? (n == 2 || n == 3) : (n == 2 || n == 4 || n == 5 || n == 7);
  };
  uint64_t acc = 0;
  int acc_bits = 0;
  size_t in_group = 0, data_in_group = 0, group_start = 0;
  bool padding = false;
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char c = in[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      if (in_group < 2 || !valid_tail(data_in_group)) {
        error = i;
        return false;
      }
      padding = true;
      ++in_group;
      if (in_group == group) {
        in_group = 0;
        // Nothing but line breaks may follow the padding.
        for (size_t k = i + 1; k < in.size(); ++k) {
          if (in[k] != '\r' && in[k] != '\n') {
            error = k;
            return false;
          }
        }
        return true;
      }
      continue;
    }
    if (padding || table[c] < 0) {
      error = i;
      return false;
    }
    if (in_group == 0) group_start = i;
    acc = (acc << bits) | static_cast<uint64_t>(table[c]);
    acc_bits += bits;
    if (acc_bits >= 8) {
      acc_bits -= 8;
      out += static_cast<char>((acc >> acc_bits) & 0xFF);
    }
    ++in_group;
    ++data_in_group;
    if (in_group == group) {
      in_group = 0;
      data_in_group = 0;
      acc = 0;
      acc_bits = 0;
    }
  }
  if (padding || in_group != 0) {
    // An unfinished group is reported where it began.
    error = group_start;
    return false;
  }
  return true;
}

std::string Base32Encode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i += 5) {
    size_t n = std::min<size_t>(5, in.size() - i);
    uint64_t block = 0;
    for (size_t k = 0; k < 5; ++k) {
      block = (block << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0);
    }
    static const size_t kChars[] = {0, 2, 4, 5, 7, 8};
    size_t chars = kChars[n];
    for (size_t k = 0; k < 8; ++k) {
      out += k < chars ? kB32[(block >> (35 - 5 * k)) & 31] : '=';
    }
  }
  return out;
}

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
  DefText(m, "b64enc", [](const std::string& s) { return Base64Encode(s); });
  DefText(m, "b64dec", [](const std::string& s) {
    std::string out;
    size_t at = 0;
    if (!DecodeBase64(s, out, &at)) {
      return "illegal base64 data at input byte " + std::to_string(at);
    }
    return out;
  });
  DefText(m, "b32enc", [](const std::string& s) { return Base32Encode(s); });
  DefText(m, "b32dec", [](const std::string& s) {
    std::string out;
    size_t at = 0;
    if (!DecodePadded(s, kB32, 5, out, at)) {
      return "illegal base32 data at input byte " + std::to_string(at);
    }
    return out;
  });
  DefText(m, "sha1sum", [](const std::string& s) { return Digest(EVP_sha1(), s); });
  DefText(m, "sha256sum", [](const std::string& s) { return Digest(EVP_sha256(), s); });
  DefText(m, "sha512sum", [](const std::string& s) { return Digest(EVP_sha512(), s); });
  DefText(m, "adler32sum", [](const std::string& s) { return std::to_string(Adler32(s)); });
}

// Shared with the certificate functions.
bool DecodeBase64(std::string_view in, std::string& out, size_t* error_at) {
  size_t at = 0;
  bool ok = DecodePadded(in, kB64, 6, out, at);
  if (!ok && error_at != nullptr) *error_at = at;
  return ok;
}

}  // namespace platform::template_::internal_
