#include "platform/kube/gojson.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "platform/encoding/utf8.h"
#include "platform/jsonreader/json_reader.h"

namespace platform::kube {

using jsonreader::ReadJSON;

namespace {

// Bytes written as they are: printable ASCII other than the escaped ones.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = false;
  return t;
}();

void WriteString(const std::string& s, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    // Runs of plain bytes in one go.
    size_t run = i;
    while (run < s.size() && kPlain[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s, i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = s[i];
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // Each byte that starts no well-formed sequence is written as U+FFFD,
    // as Go does, so the text stays JSON.
    const size_t n = encoding::DecodeRune(std::string_view(s).substr(i)).size;
    if (n == 1) {
      out += "\\ufffd";
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.append(s, i, n);
    i += n - 1;
  }
  out += '"';
}

// Go's form: the shortest digits that read back as the same double, in
// positional notation (padded with zeros, not the exact binary value) from
// 1e-6 up to 1e21, in exponent notation outside.
void WriteFloat(double f, std::string& out) {
  if (!std::isfinite(f)) {
    // Go refuses these; null keeps the output valid JSON.
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  double a = std::fabs(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.append(sci.substr(0, e));
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);  // Go writes e-7 where C writes e-07
    return;
  }
  std::string_view mant = sci.substr(0, e);
  if (mant[0] == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  if (f == 0) {
    out += '0';
    return;
  }
  // digits d1 d2 ... dn with the decimal point after position exp + 1.
  int point = exp + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
}

void Write(const nlohmann::json& v, std::string& out) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      WriteFloat(v.get<double>(), out);
      break;
    case nlohmann::json::value_t::string:
      WriteString(v.get_ref<const std::string&>(), out);
      break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        Write(e, out);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      // nlohmann's default object is a std::map: keys come sorted bytewise,
      // as Go sorts them.
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        WriteString(it.key(), out);
        out += ':';
        Write(it.value(), out);
      }
      out += '}';
      break;
    }
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
  }
}

}  // namespace

size_t NextQuoteOrBackslash(std::string_view text, size_t from) {
  if (from >= text.size()) return text.size();
  const char* p = text.data() + from;
  const size_t left = text.size() - from;
  const void* quote = memchr(p, '"', left);
  const size_t to_quote = quote ? static_cast<const char*>(quote) - p : left;
  const void* backslash = memchr(p, '\\', to_quote);
  return from + (backslash ? static_cast<const char*>(backslash) - p : to_quote);
}

Result<nlohmann::json> ParseJSON(std::string_view text) {
  if (text.empty()) return Status::Error("unexpected end of JSON input");
  return ReadJSON(text, kMaxJSONDepth);
}

std::string GoJSON(const nlohmann::json& value) {
  // Written into a buffer that keeps its room between calls, then copied
  // once at its final size: growing a fresh string costs a reallocation
  // and a copy at each doubling.
  thread_local std::string scratch;
  scratch.clear();
  Write(value, scratch);
  std::string out(scratch);
  // A rare huge object does not pin its room to the thread.
  if (scratch.capacity() > (1 << 20)) std::string().swap(scratch);
  return out;
}

}  // namespace platform::kube
