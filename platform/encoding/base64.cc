#include "platform/encoding/base64.h"

#include <algorithm>
#include <cstdint>

namespace platform::encoding {

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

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

}  // namespace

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

bool Base64Decode(std::string_view text, std::string& out, size_t* error_at) {
  size_t at = 0;
  bool ok = DecodePadded(text, kB64, 6, out, at);
  if (!ok && error_at != nullptr) *error_at = at;
  return ok;
}

bool Base32Decode(std::string_view text, std::string& out, size_t* error_at) {
  size_t at = 0;
  bool ok = DecodePadded(text, kB32, 5, out, at);
  if (!ok && error_at != nullptr) *error_at = at;
  return ok;
}

}  // namespace platform::encoding
