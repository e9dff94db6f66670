#include "platform/jsonreader/json_reader.h"

#include <locale.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/encoding/utf8.h"

namespace platform::jsonreader {

namespace {

using nlohmann::json;

// Bytes a string holds as they are, with no check: printable ASCII but the
// quote and the backslash.
constexpr std::array<bool, 256> kStringPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// The value of each hex digit; -1 for other bytes.
constexpr std::array<int8_t, 256> kHexDigitValue = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<int8_t>(c);
  for (int c = 0; c < 6; ++c) {
    t['a' + c] = static_cast<int8_t>(10 + c);
    t['A' + c] = static_cast<int8_t>(10 + c);
  }
  return t;
}();

// JSON's whitespace, and no other.
bool IsJSONSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

bool IsASCIIDigit(char c) { return c >= '0' && c <= '9'; }

// The first byte of [p, end) that needs a look (a quote, a backslash, a
// control byte or a non-ASCII one), or end: sixteen bytes at a time where
// the machine has the instructions for it.
const char* SkipPlainRun(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed compare: bytes from 0x80 up count as below 0x20.
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && kStringPlain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// The C locale, for strtod: the library reads a decimal point as '.'
// whatever the process's locale says.
locale_t NumericCLocale() {
  static const locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

// One pass over the text. Each step that fails records where the library
// would have stopped (the 1-based count of bytes its lexer had read, the end
// of the text counting as one) and returns false.
class TextReader {
 public:
  TextReader(std::string_view text, int max_depth)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        max_depth_(max_depth) {}

  // The value of the whole text.
  Result<json> Read();

 private:
  // What failed.
  enum class Error { kSyntax, kDepth, kRange };

  // An open array or object: the one that is not null.
  struct Frame {
    json::array_t* array;
    json::object_t* object;
  };

  // The byte at `at` (end_: the end of the text) is wrong.
  bool Fail(const char* at) {
    error_ = Error::kSyntax;
    error_at_ = static_cast<size_t>(at - begin_) + 1;
    return false;
  }

  // A token stands at `at` where the grammar wants another: the library
  // reads the whole token before it says so, and so stops at its end, or at
  // the fault in it.
  bool FailToken(const char* at);

  void SkipSpace() {
    while (p_ < end_ && IsJSONSpace(*p_)) ++p_;
  }

  // Arrays, objects and values into `root`, with an explicit stack.
  bool Parse(json& root);

  // A key and its colon, `p_` at its quote; `slot` is where its value goes.
  // A repeated key's value replaces the earlier one, as in the library.
  bool ReadMember(json::object_t& object, json*& slot);

  // A string, null, a boolean or a number at `p_` (not at the end).
  bool ReadScalar(json& out);

  // A string's body from `p` (past its opening quote) through its closing
  // quote, appended to `out`.
  bool ReadString(const char*& p, std::string& out);

  // An escape at `p` (its backslash), appended to `out`.
  bool ReadEscape(const char*& p, std::string& out);

  // The four hex digits of a \u escape at `p`; false at a byte that is none.
  bool ReadHex4(const char* p, uint32_t& value);

  // Steps over a multi-byte UTF-8 sequence at `p`, refusing any that is not
  // well-formed (overlong forms, surrogates, beyond U+10FFFF, cut short), as
  // the library does.
  bool SkipUTF8(const char*& p);

  // Steps over a number at `p` ('-' or a digit) by JSON's grammar; `integer`
  // when it has neither fraction nor exponent.
  bool LexNumber(const char*& p, bool& integer);

  // The number at `p_`, typed as the library types it.
  bool ReadNumber(json& out);

  // Steps over `word` at `p`.
  bool LexLiteral(const char*& p, std::string_view word);

  const char* const begin_;
  const char* p_;
  const char* const end_;
  const int max_depth_;
  Error error_ = Error::kSyntax;
  size_t error_at_ = 0;
};

bool TextReader::FailToken(const char* at) {
  const char* p = at;
  if (p == end_) return Fail(p);
  switch (*p) {
    case '"': {
      std::string ignored;
      ++p;
      if (!ReadString(p, ignored)) return false;
      break;
    }
    case 't':
      if (!LexLiteral(p, "true")) return false;
      break;
    case 'f':
      if (!LexLiteral(p, "false")) return false;
      break;
    case 'n':
      if (!LexLiteral(p, "null")) return false;
      break;
    default:
      if (*p != '-' && !IsASCIIDigit(*p)) return Fail(p);  // structural, or no token
      bool integer;
      if (!LexNumber(p, integer)) return false;
      break;
  }
  error_ = Error::kSyntax;
  error_at_ = static_cast<size_t>(p - begin_);
  return false;
}

Result<json> TextReader::Read() {
  // A byte order mark, skipped as the library skips it.
  bool ok = true;
  if (p_ < end_ && static_cast<unsigned char>(*p_) == 0xEF) {
    if (end_ - p_ < 2 || static_cast<unsigned char>(p_[1]) != 0xBB) {
      ok = Fail(p_ + 1);
    } else if (end_ - p_ < 3 || static_cast<unsigned char>(p_[2]) != 0xBF) {
      ok = Fail(p_ + 2);
    } else {
      p_ += 3;
    }
  }
  json root;
  if (ok && Parse(root)) return root;
  switch (error_) {
    case Error::kDepth:
      return Status::Error("JSON nested deeper than " + std::to_string(max_depth_) + " levels");
    case Error::kRange:
      return Status::Error("invalid JSON: number out of range");
    case Error::kSyntax:
      break;
  }
  return Status::Error("invalid JSON at byte " + std::to_string(error_at_));
}

bool TextReader::Parse(json& root) {
  std::vector<Frame> stack;
  json* slot = &root;
  for (;;) {
    // A value into *slot.
    SkipSpace();
    if (p_ == end_) return Fail(p_);
    const char open = *p_;
    if (open == '[' || open == '{') {
      if (stack.size() >= static_cast<size_t>(max_depth_)) {
        error_ = Error::kDepth;
        return false;
      }
      ++p_;
      Frame frame{};
      if (open == '[') {
        *slot = json::value_t::array;
        frame.array = slot->get_ptr<json::array_t*>();
      } else {
        *slot = json::value_t::object;
        frame.object = slot->get_ptr<json::object_t*>();
      }
      stack.push_back(frame);
      SkipSpace();
      if (p_ < end_ && *p_ == (open == '[' ? ']' : '}')) {
        ++p_;
        stack.pop_back();
      } else if (frame.array != nullptr) {
        slot = &frame.array->emplace_back();
        continue;
      } else {
        if (!ReadMember(*frame.object, slot)) return false;
        continue;
      }
    } else if (!ReadScalar(*slot)) {
      return false;
    }
    // After a value: the next one of its container, or the container's end.
    for (;;) {
      SkipSpace();
      // The library takes a NUL byte where a token may start for the end
      // of the text, and reads nothing after it.
      if (stack.empty()) return p_ == end_ || *p_ == '\0' || FailToken(p_);
      const Frame top = stack.back();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        if (top.array != nullptr) {
          slot = &top.array->emplace_back();
        } else {
          SkipSpace();
          if (!ReadMember(*top.object, slot)) return false;
        }
        break;
      }
      if (p_ < end_ && *p_ == (top.array != nullptr ? ']' : '}')) {
        ++p_;
        stack.pop_back();
        continue;
      }
      return FailToken(p_);
    }
  }
}

bool TextReader::ReadMember(json::object_t& object, json*& slot) {
  if (p_ == end_ || *p_ != '"') return FailToken(p_);
  ++p_;
  std::string key;
  if (!ReadString(p_, key)) return false;
  SkipSpace();
  if (p_ == end_ || *p_ != ':') return FailToken(p_);
  ++p_;
  // Keys mostly come sorted (the API server writes them so): the hint makes
  // each insertion constant time. A repeated key finds the node it has, and
  // the value read next overwrites the one there.
  slot = &object.emplace_hint(object.end(), std::move(key), nullptr)->second;
  return true;
}

bool TextReader::ReadScalar(json& out) {
  switch (*p_) {
    case '"': {
      ++p_;
      std::string s;
      if (!ReadString(p_, s)) return false;
      out = std::move(s);
      return true;
    }
    case 't':
      if (!LexLiteral(p_, "true")) return false;
      out = true;
      return true;
    case 'f':
      if (!LexLiteral(p_, "false")) return false;
      out = false;
      return true;
    case 'n':
      if (!LexLiteral(p_, "null")) return false;
      out = nullptr;  // a repeated key's slot holds the earlier value
      return true;
    default:
      if (*p_ != '-' && !IsASCIIDigit(*p_)) return Fail(p_);
      return ReadNumber(out);
  }
}

bool TextReader::ReadString(const char*& p, std::string& out) {
  const char* run = p;
  for (;;) {
    p = SkipPlainRun(p, end_);
    if (p == end_) return Fail(p);
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      out.append(run, p);
      ++p;
      return true;
    }
    if (c == '\\') {
      out.append(run, p);
      if (!ReadEscape(p, out)) return false;
      run = p;
      continue;
    }
    if (c < 0x20) return Fail(p);
    if (!SkipUTF8(p)) return false;
  }
}

bool TextReader::ReadEscape(const char*& p, std::string& out) {
  ++p;
  if (p == end_) return Fail(p);
  char plain;
  switch (*p) {
    case '"':
    case '\\':
    case '/':
      plain = *p;
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      uint32_t cp;
      if (!ReadHex4(p + 1, cp)) return false;
      p += 5;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A high surrogate pairs with a low one escaped right after it;
        // unpaired, it reads as U+FFFD and what follows is read on its own,
        // as Go reads it.
        uint32_t low = 0;
        if (end_ - p >= 6 && p[0] == '\\' && p[1] == 'u') {
          const char* digits = p + 2;
          bool hex = true;
          for (int k = 0; k < 4; ++k) {
            const int d = kHexDigitValue[static_cast<unsigned char>(digits[k])];
            if (d < 0) hex = false;
            low = low * 16 + static_cast<uint32_t>(d < 0 ? 0 : d);
          }
          if (!hex) low = 0;
        }
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          p += 6;
        } else {
          cp = 0xFFFD;
        }
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        cp = 0xFFFD;
      }
      encoding::AppendRune(out, cp);
      return true;
    }
    default:
      return Fail(p);
  }
  out += plain;
  ++p;
  return true;
}

bool TextReader::ReadHex4(const char* p, uint32_t& value) {
  value = 0;
  for (int k = 0; k < 4; ++k, ++p) {
    if (p == end_) return Fail(p);
    const int d = kHexDigitValue[static_cast<unsigned char>(*p)];
    if (d < 0) return Fail(p);
    value = value * 16 + static_cast<uint32_t>(d);
  }
  return true;
}

bool TextReader::SkipUTF8(const char*& p) {
  const auto lead = static_cast<unsigned char>(*p);
  // The continuation bytes after the lead, and the range of the first.
  int more;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    more = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    more = 2;
    if (lead == 0xE0) lo = 0xA0;  // overlong below
    if (lead == 0xED) hi = 0x9F;  // surrogates above
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    more = 3;
    if (lead == 0xF0) lo = 0x90;  // overlong below
    if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF above
  } else {
    return Fail(p);
  }
  ++p;
  for (int k = 0; k < more; ++k, ++p, lo = 0x80, hi = 0xBF) {
    if (p == end_) return Fail(p);
    const auto c = static_cast<unsigned char>(*p);
    if (c < lo || c > hi) return Fail(p);
  }
  return true;
}

bool TextReader::LexNumber(const char*& p, bool& integer) {
  integer = true;
  if (*p == '-') ++p;
  if (p == end_ || !IsASCIIDigit(*p)) return Fail(p);
  if (*p == '0') {
    ++p;  // a leading zero stands alone
  } else {
    while (p < end_ && IsASCIIDigit(*p)) ++p;
  }
  if (p < end_ && *p == '.') {
    integer = false;
    ++p;
    if (p == end_ || !IsASCIIDigit(*p)) return Fail(p);
    while (p < end_ && IsASCIIDigit(*p)) ++p;
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    integer = false;
    ++p;
    if (p < end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_ || !IsASCIIDigit(*p)) return Fail(p);
    while (p < end_ && IsASCIIDigit(*p)) ++p;
  }
  return true;
}

bool TextReader::ReadNumber(json& out) {
  const char* const start = p_;
  bool integer;
  if (!LexNumber(p_, integer)) return false;
  if (integer) {
    const bool negative = *start == '-';
    uint64_t magnitude = 0;
    bool fits = true;
    for (const char* d = start + (negative ? 1 : 0); d < p_; ++d) {
      const auto digit = static_cast<uint64_t>(*d - '0');
      if (magnitude > (UINT64_MAX - digit) / 10) {
        fits = false;
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    if (fits && !negative) {
      out = magnitude;
      return true;
    }
    if (fits && magnitude <= uint64_t{1} << 63) {
      out = static_cast<int64_t>(0 - magnitude);  // "-0" too, as the library reads it
      return true;
    }
    // Beyond 64 bits: a double, as in the library.
  }
  // strtod wants the number ended by a NUL.
  char small[64];
  std::string large;
  const auto size = static_cast<size_t>(p_ - start);
  const char* z = small;
  if (size < sizeof(small)) {
    std::memcpy(small, start, size);
    small[size] = '\0';
  } else {
    large.assign(start, size);
    z = large.c_str();
  }
  const double value = strtod_l(z, nullptr, NumericCLocale());
  if (!std::isfinite(value)) {
    error_ = Error::kRange;
    return false;
  }
  out = value;
  return true;
}

bool TextReader::LexLiteral(const char*& p, std::string_view word) {
  for (const char c : word) {
    if (p == end_ || *p != c) return Fail(p);
    ++p;
  }
  return true;
}

}  // namespace

Result<nlohmann::json> ReadJSON(std::string_view text, int max_depth) {
  return TextReader(text, max_depth).Read();
}

}  // namespace platform::jsonreader
