#include "platform/template/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

#include "platform/encoding/utf8.h"

namespace platform::template_ {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// One parsed verb with its flags.
struct Spec {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  bool has_width = false, has_prec = false;
  int width = 0, prec = 0;
  int32_t verb = 'v';
};

void AppendHexEscape(std::string& out, char kind, uint32_t r, int digits) {
  out += '\\';
  out += kind;
  for (int i = digits - 1; i >= 0; --i) out += kHexLower[(r >> (4 * i)) & 15];
}

void AppendEscaped(std::string& out, int32_t r, size_t width, const unsigned char* bytes,
                   char quote, bool ascii) {
  if (r == quote || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii ? (r < 0x7f && IsPrintable(r)) : IsPrintable(r)) {
    out.append(reinterpret_cast<const char*>(bytes), width);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7f) {
    AppendHexEscape(out, 'x', static_cast<uint32_t>(r), 2);
  } else if (r > 0x10FFFF) {
    AppendHexEscape(out, 'x', bytes[0], 2);
  } else if (r < 0x10000) {
    AppendHexEscape(out, 'u', static_cast<uint32_t>(r), 4);
  } else {
    AppendHexEscape(out, 'U', static_cast<uint32_t>(r), 8);
  }
}

// Pads `s` to the spec's width (counted in characters).
void Pad(std::string& out, std::string_view s, const Spec& sp, bool zero_ok = true) {
  size_t n = Utf8Count(s);
  if (!sp.has_width || static_cast<size_t>(sp.width) <= n) {
    out += s;
    return;
  }
  size_t fill = sp.width - n;
  if (sp.minus) {
    out += s;
    out.append(fill, ' ');
  } else {
    out.append(fill, sp.zero && zero_ok ? '0' : ' ');
    out += s;
  }
}

// Pads a number whose sign (if any) must stay before zero padding.
void PadNumber(std::string& out, std::string_view num, const Spec& sp) {
  if (sp.zero && !sp.minus && sp.has_width && static_cast<size_t>(sp.width) > num.size() &&
      !num.empty() && (num[0] == '-' || num[0] == '+' || num[0] == ' ')) {
    out += num[0];
    Spec rest = sp;
    rest.width -= 1;
    Pad(out, num.substr(1), rest);
    return;
  }
  Pad(out, num, sp);
}

std::string IntegerText(bool negative, uint64_t mag, const Spec& sp) {
  int base = 10;
  const char* digits = kHexLower;
  std::string prefix;
  switch (sp.verb) {
    case 'b':
      base = 2;
      if (sp.sharp) prefix = "0b";
      break;
    case 'o':
      base = 8;
      if (sp.sharp) prefix = "0";
      break;
    case 'O':
      base = 8;
      prefix = "0o";
      break;
    case 'x':
      base = 16;
      if (sp.sharp) prefix = "0x";
      break;
    case 'X':
      base = 16;
      digits = kHexUpper;
      if (sp.sharp) prefix = "0X";
      break;
    default:
      break;
  }
  std::string body;
  if (mag == 0) body = "0";
  while (mag > 0) {
    body.insert(body.begin(), digits[mag % base]);
    mag /= base;
  }
  if (sp.has_prec) {
    if (sp.prec == 0 && body == "0") body.clear();
    if (body.size() < static_cast<size_t>(sp.prec)) body.insert(0, sp.prec - body.size(), '0');
  }
  if (prefix == "0" && !body.empty() && body[0] == '0') prefix.clear();
  std::string sign = negative ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  return sign + prefix + body;
}

void FormatInteger(std::string& out, bool negative, uint64_t mag, const Spec& sp) {
  if (sp.verb == 'c') {
    std::string s;
    Utf8Append(s, negative || mag > 0x10FFFF ? 0xFFFD : static_cast<int32_t>(mag));
    Pad(out, s, sp);
    return;
  }
  if (sp.verb == 'q') {
    Pad(out, GoQuoteRune(negative || mag > 0x10FFFF ? -1 : static_cast<int64_t>(mag), sp.plus), sp);
    return;
  }
  if (sp.verb == 'U') {
    std::string s = "U+";
    std::string hex;
    uint64_t m = mag;
    if (m == 0) hex = "0";
    while (m > 0) {
      hex.insert(hex.begin(), kHexUpper[m % 16]);
      m /= 16;
    }
    int min = sp.has_prec ? std::max(sp.prec, 4) : 4;
    if (hex.size() < static_cast<size_t>(min)) hex.insert(0, min - hex.size(), '0');
    s += hex;
    if (sp.sharp && !negative && mag <= 0x10FFFF && IsPrintable(static_cast<int32_t>(mag))) {
      s += " '";
      Utf8Append(s, static_cast<int32_t>(mag));
      s += "'";
    }
    Pad(out, s, sp, false);
    return;
  }
  std::string num = IntegerText(negative, mag, sp);
  Spec pad = sp;
  if (sp.has_prec) pad.zero = false;
  PadNumber(out, num, pad);
}

// Splits the shortest form of `f` (finite, non-negative) into its digits
// and the decimal exponent of the first digit.
void ShortestDigits(double f, std::string& digits, int& exp) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  exp = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

std::string ExponentText(int exp) {
  std::string s = exp < 0 ? "e-" : "e+";
  int a = std::abs(exp);
  if (a < 10) s += '0';
  s += std::to_string(a);
  return s;
}

// The shortest %g/%v layout of a finite non-negative `f`.
std::string ShortestG(double f, bool upper) {
  if (f == 0) return "0";
  std::string digits;
  int exp;
  ShortestDigits(f, digits, exp);
  std::string s;
  if (exp < -4 || exp >= 6) {
    s = digits.substr(0, 1);
    if (digits.size() > 1) s += "." + digits.substr(1);
    s += ExponentText(exp);
    if (upper) s[s.find('e')] = 'E';
    return s;
  }
  if (exp < 0) return "0." + std::string(-exp - 1, '0') + digits;
  if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    return digits + std::string(exp + 1 - digits.size(), '0');
  }
  return digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
}

void FormatFloatSpec(std::string& out, double f, const Spec& sp) {
  std::string num;
  bool neg = std::signbit(f);
  double a = std::fabs(f);
  if (std::isnan(f)) {
    num = sp.plus ? "+NaN" : sp.space ? " NaN" : "NaN";
    Spec p = sp;
    p.zero = false;
    Pad(out, num, p);
    return;
  }
  if (std::isinf(f)) {
    num = neg ? "-Inf" : sp.plus ? "+Inf" : sp.space ? " Inf" : "+Inf";
    if (!neg && !sp.plus && !sp.space) num = "+Inf";
    Spec p = sp;
    p.zero = false;
    Pad(out, num, p);
    return;
  }
  int32_t verb = sp.verb == 'v' ? 'g' : sp.verb;
  if ((verb == 'g' || verb == 'G') && !sp.has_prec) {
    num = FormatFloat(a);
    if (verb == 'G') {
      for (auto& c : num) {
        if (c == 'e') c = 'E';
      }
    }
  } else if ((verb == 'e' || verb == 'E') && !sp.has_prec) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), verb == 'e' ? "%.6e" : "%.6E", a);
    num = buf;
  } else if (verb == 'x' || verb == 'X') {
    std::vector<char> buf(static_cast<size_t>(sp.has_prec ? sp.prec : 0) + 64);
    if (sp.has_prec) {
      std::snprintf(buf.data(), buf.size(), verb == 'x' ? "%.*a" : "%.*A", sp.prec, a);
    } else {
      std::snprintf(buf.data(), buf.size(), verb == 'x' ? "%a" : "%A", a);
    }
    num = buf.data();
    // Two exponent digits at least, as the reference writes them.
    size_t p = num.find_first_of("pP");
    if (p != std::string::npos && num.size() - p == 3) num.insert(p + 2, "0");
  } else {
    char fmt[8] = {'%', '.', '*', static_cast<char>(verb == 'F' ? 'f' : verb), 0};
    int prec = sp.has_prec ? sp.prec : 6;
    std::vector<char> buf(static_cast<size_t>(prec) + 400);
    std::snprintf(buf.data(), buf.size(), fmt, prec, a);
    num = buf.data();
  }
  if (sp.sharp && num.find('.') == std::string::npos &&
      (verb == 'g' || verb == 'G' || verb == 'e' || verb == 'E' || verb == 'f' || verb == 'F')) {
    size_t e = num.find_first_of("eE");
    num.insert(e == std::string::npos ? num.size() : e, ".");
  }
  std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  PadNumber(out, sign + num, sp);
}

void FormatString(std::string& out, const std::string& s, const Spec& sp) {
  switch (sp.verb) {
    case 'v':
      if (sp.sharp) return Pad(out, GoQuote(s), sp);
      [[fallthrough]];
    case 's':
      if (sp.has_prec) return Pad(out, Utf8Prefix(s, sp.prec), sp);
      return Pad(out, s, sp);
    case 'q': {
      std::string t = sp.has_prec ? Utf8Prefix(s, sp.prec) : s;
      if (sp.sharp && t.find_first_of("`\r\n") == std::string::npos) {
        bool ok = true;
        for (size_t i = 0; i < t.size();) {
          size_t n;
          int32_t r = Utf8Decode(t, i, &n);
          if ((r < ' ' && r != '\t') || r == 0x7f || r == 0xFEFF) ok = false;
          i += n;
        }
        if (ok) return Pad(out, "`" + t + "`", sp);
      }
      return Pad(out, GoQuote(t, sp.plus), sp);
    }
    case 'x':
    case 'X': {
      const char* hex = sp.verb == 'x' ? kHexLower : kHexUpper;
      std::string t;
      size_t n = sp.has_prec ? std::min<size_t>(s.size(), sp.prec) : s.size();
      for (size_t i = 0; i < n; ++i) {
        if (i > 0 && sp.space) t += ' ';
        if (sp.sharp && (i == 0 || sp.space)) t += sp.verb == 'x' ? "0x" : "0X";
        unsigned char c = s[i];
        t += hex[c >> 4];
        t += hex[c & 15];
      }
      return Pad(out, t, sp);
    }
    default:
      break;
  }
}

bool VerbFits(const Value& v, int32_t verb) {
  if (verb == 'v') return true;
  switch (v.kind()) {
    case Value::Kind::kBool:
      return verb == 't';
    case Value::Kind::kInt:
    case Value::Kind::kInt64:
    case Value::Kind::kUint64:
      return std::string_view("bcdoOqxXU").find(static_cast<char>(verb)) != std::string_view::npos;
    case Value::Kind::kFloat64:
      return std::string_view("beEfFgGxX").find(static_cast<char>(verb)) != std::string_view::npos;
    case Value::Kind::kString:
    case Value::Kind::kObject:
      return std::string_view("sqxX").find(static_cast<char>(verb)) != std::string_view::npos;
    default:
      return false;
  }
}

// Texts of values stop here; past it the text is cut short and the
// overflow is reported (a template can build values that share parts, so
// their text can be far larger than their memory).
constexpr size_t kMaxText = 4 << 20;
constexpr int kMaxDepth = 200;
thread_local bool format_overflow = false;
// The execution's budget while one runs on this thread (see FormatBudget).
thread_local size_t* format_used = nullptr;
thread_local size_t format_max = SIZE_MAX;

// True when `out` may not grow further.
bool Full(const std::string& out) {
  size_t room = SIZE_MAX;
  if (format_used != nullptr) room = format_max > *format_used ? format_max - *format_used : 0;
  return out.size() > std::min(kMaxText, room);
}

// Counts a finished text against the execution's budget.
void Charge(const std::string& out) {
  if (format_used != nullptr) *format_used += out.size();
}

void FormatValue(std::string& out, const Value& v, const Spec& sp, int depth);

void BadVerb(std::string& out, const Value& v, const Spec& sp) {
  out += "%!";
  Utf8Append(out, sp.verb);
  out += '(';
  if (v.is_nil()) {
    out += "<nil>";
  } else {
    out += v.TypeName();
    out += '=';
    Spec plain;
    FormatValue(out, v, plain, 0);
  }
  out += ')';
}

// The %#v text: values as Go source would write them.
void GoSyntax(std::string& out, const Value& v, int depth) {
  if (depth > kMaxDepth || Full(out)) {
    format_overflow = true;
    return;
  }
  switch (v.kind()) {
    case Value::Kind::kInvalid:
    case Value::Kind::kNil:
      out += depth == 0 ? "<nil>" : "interface {}(nil)";
      return;
    case Value::Kind::kString:
      out += GoQuote(v.str());
      return;
    case Value::Kind::kList: {
      out += v.TypeName();
      out += '{';
      bool first = true;
      for (const auto& e : v.list().items) {
        if (!first) out += ", ";
        first = false;
        GoSyntax(out, e, depth + 1);
      }
      out += '}';
      return;
    }
    case Value::Kind::kMap: {
      out += v.TypeName();
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.map().items) {
        if (!first) out += ", ";
        first = false;
        out += GoQuote(k);
        out += ':';
        GoSyntax(out, e, depth + 1);
      }
      out += '}';
      return;
    }
    case Value::Kind::kUint64: {
      out += "0x";
      std::string hex;
      uint64_t m = v.uint_value();
      if (m == 0) hex = "0";
      while (m > 0) {
        hex.insert(hex.begin(), kHexLower[m % 16]);
        m /= 16;
      }
      out += hex;
      return;
    }
    default: {
      Spec plain;
      FormatValue(out, v, plain, depth);
      return;
    }
  }
}

void FormatValue(std::string& out, const Value& v, const Spec& sp, int depth) {
  if (depth > kMaxDepth || Full(out)) {
    format_overflow = true;
    return;
  }
  if (sp.verb == 'T') {
    Pad(out, v.TypeName(), sp);
    return;
  }
  if (sp.verb == 'v' && sp.sharp) {
    std::string s;
    GoSyntax(s, v, depth);
    Spec p = sp;
    p.zero = false;
    Pad(out, s, p);
    return;
  }
  switch (v.kind()) {
    case Value::Kind::kInvalid:
    case Value::Kind::kNil:
      if (sp.verb == 'v' || depth > 0) {
        Spec p = sp;
        p.zero = false;
        Pad(out, "<nil>", p);
      } else {
        BadVerb(out, v, sp);
      }
      return;
    case Value::Kind::kList: {
      out += '[';
      bool first = true;
      for (const auto& e : v.list().items) {
        if (!first) out += ' ';
        first = false;
        FormatValue(out, e, sp, depth + 1);
      }
      out += ']';
      return;
    }
    case Value::Kind::kMap: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.map().items) {
        if (!first) out += ' ';
        first = false;
        FormatValue(out, Value::String(k), sp, depth + 1);
        out += ':';
        FormatValue(out, e, sp, depth + 1);
      }
      out += ']';
      return;
    }
    default:
      break;
  }
  if (!VerbFits(v, sp.verb)) return BadVerb(out, v, sp);
  switch (v.kind()) {
    case Value::Kind::kBool:
      Pad(out, v.bool_value() ? "true" : "false", sp, false);
      return;
    case Value::Kind::kInt:
    case Value::Kind::kInt64: {
      if ((sp.verb == 'v' || sp.verb == 'd') && !sp.has_width && !sp.has_prec && !sp.plus &&
          !sp.space) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof(buf), v.int_value());
        out.append(buf, r.ptr);
        return;
      }
      Spec p = sp;
      if (p.verb == 'v') p.verb = 'd';
      int64_t i = v.int_value();
      uint64_t mag = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
      FormatInteger(out, i < 0, mag, p);
      return;
    }
    case Value::Kind::kUint64: {
      Spec p = sp;
      if (p.verb == 'v') p.verb = 'd';
      FormatInteger(out, false, v.uint_value(), p);
      return;
    }
    case Value::Kind::kFloat64:
      FormatFloatSpec(out, v.float_value(), sp);
      return;
    case Value::Kind::kString:
      FormatString(out, v.str(), sp);
      return;
    case Value::Kind::kObject:
      FormatString(out, v.object().Text(), sp);
      return;
    default:
      return;
  }
}

}  // namespace

int32_t Utf8Decode(std::string_view s, size_t i, size_t* len) {
  const encoding::DecodedRune d = encoding::DecodeRune(s.substr(i));
  *len = d.size;
  return static_cast<int32_t>(d.rune);
}

void Utf8Append(std::string& out, int32_t r) {
  // A negative value is no scalar value either.
  encoding::AppendRune(out, r < 0 ? encoding::kRuneError : static_cast<char32_t>(r));
}

bool IsPrintable(int32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  if (r < 0xA0 || r == 0xAD) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
      (r & 0xFFFE) == 0xFFFE || (r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD ||
      r == 0x70F || r == 0x180E)
    return false;
  return r <= 0x10FFFF && r < 0xF0000;
}

std::string GoQuote(std::string_view s, bool ascii) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t n;
    int32_t r = Utf8Decode(s, i, &n);
    if (r == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
    } else {
      AppendEscaped(out, r, n, reinterpret_cast<const unsigned char*>(s.data() + i), '"', ascii);
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string GoQuoteRune(int64_t r, bool ascii) {
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  std::string enc;
  Utf8Append(enc, static_cast<int32_t>(r));
  std::string out = "'";
  AppendEscaped(out, static_cast<int32_t>(r), enc.size(),
                reinterpret_cast<const unsigned char*>(enc.data()), '\'', ascii);
  out += '\'';
  return out;
}

size_t Utf8Count(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    size_t n;
    Utf8Decode(s, i, &n);
    i += n;
  }
  return count;
}

std::string Utf8Prefix(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t len;
    Utf8Decode(s, i, &len);
    i += len;
  }
  return std::string(s.substr(0, i));
}

std::string FormatFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  std::string body = ShortestG(std::fabs(f), false);
  return std::signbit(f) ? "-" + body : body;
}

bool TakeFormatOverflow() { return std::exchange(format_overflow, false); }

FormatBudget::FormatBudget(size_t* used, size_t max)
    : saved_used_(format_used), saved_max_(format_max) {
  format_used = used;
  format_max = max;
}

FormatBudget::~FormatBudget() {
  format_used = saved_used_;
  format_max = saved_max_;
}

std::string ValueText(const Value& v) {
  std::string out;
  Spec sp;
  FormatValue(out, v, sp, 0);
  Charge(out);
  return out;
}

std::string Sprint(const std::vector<Value>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    bool is_string = args[i].kind() == Value::Kind::kString;
    if (i > 0 && !is_string && args[i - 1].kind() != Value::Kind::kString) out += ' ';
    out += ValueText(args[i]);
  }
  return out;
}

std::string Sprintln(const std::vector<Value>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += ValueText(args[i]);
  }
  out += '\n';
  return out;
}

bool Sprintf(std::string_view format, const std::vector<Value>& args, size_t max_bytes,
             std::string& out) {
  size_t arg = 0;
  size_t i = 0;
  bool reordered = false;
  bool good_index = true;
  // An explicit argument index "[n]" at format[i] moves to argument n.
  auto arg_index = [&]() -> bool {
    if (i >= format.size() || format[i] != '[') return false;
    reordered = true;
    size_t close = format.find(']', i + 1);
    if (close == std::string_view::npos) {
      good_index = false;
      i = format.size();
      return true;
    }
    int64_t n = 0;
    bool ok = close > i + 1;
    for (size_t k = i + 1; k < close && ok; ++k) {
      ok = format[k] >= '0' && format[k] <= '9';
      n = std::min<int64_t>(n * 10 + (format[k] - '0'), 1 << 30);
    }
    if (ok && n >= 1 && static_cast<size_t>(n) <= args.size()) {
      arg = static_cast<size_t>(n - 1);
    } else {
      good_index = false;
    }
    i = close + 1;
    return true;
  };
  auto int_arg = [&](int& target, bool& ok) {
    ok = false;
    if (arg >= args.size()) return;
    const Value& a = args[arg++];
    if (!a.is_int() && a.kind() != Value::Kind::kUint64) return;
    int64_t n = a.int_value();
    if (n < -1000000000 || n > 1000000000) return;
    target = static_cast<int>(n);
    ok = true;
  };
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out += format.substr(i);
      break;
    }
    out += format.substr(i, pct - i);
    i = pct + 1;
    Spec sp;
    good_index = true;
    for (; i < format.size(); ++i) {
      char c = format[i];
      if (c == '+') {
        sp.plus = true;
      } else if (c == '-') {
        sp.minus = true;
        sp.zero = false;
      } else if (c == '#') {
        sp.sharp = true;
      } else if (c == ' ') {
        sp.space = true;
      } else if (c == '0') {
        sp.zero = !sp.minus;
      } else {
        break;
      }
    }
    auto digits = [&](int& target) {
      bool any = false;
      int64_t n = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        n = n * 10 + (format[i] - '0');
        if (n > 1000000000) n = 1000000000;
        ++i;
        any = true;
      }
      target = static_cast<int>(n);
      return any;
    };
    bool after_index = arg_index();
    if (i < format.size() && format[i] == '*') {
      ++i;
      bool ok;
      int w = 0;
      int_arg(w, ok);
      if (!ok) {
        out += "%!(BADWIDTH)";
      } else {
        sp.has_width = true;
        if (w < 0) {
          sp.minus = true;
          sp.zero = false;
          w = -w;
        }
        sp.width = w;
      }
    } else {
      sp.has_width = digits(sp.width);
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      if (after_index) good_index = false;
      after_index = arg_index();
      if (i < format.size() && format[i] == '*') {
        ++i;
        bool ok;
        int p = 0;
        int_arg(p, ok);
        if (!ok || p < 0) {
          out += "%!(BADPREC)";
        } else {
          sp.has_prec = true;
          sp.prec = p;
        }
      } else {
        sp.has_prec = true;
        digits(sp.prec);
      }
    }
    if ((sp.has_width && static_cast<size_t>(sp.width) > max_bytes) ||
        (sp.has_prec && static_cast<size_t>(sp.prec) > max_bytes)) {
      return false;
    }
    if (!after_index) after_index = arg_index();
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    size_t n;
    sp.verb = Utf8Decode(format, i, &n);
    i += n;
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (!good_index) {
      out += "%!";
      Utf8Append(out, sp.verb);
      out += "(BADINDEX)";
      continue;
    }
    if (arg >= args.size()) {
      out += "%!";
      Utf8Append(out, sp.verb);
      out += "(MISSING)";
      continue;
    }
    const Value& v = args[arg++];
    if (sp.verb == 'w') {
      BadVerb(out, v, sp);
      continue;
    }
    size_t before = out.size();
    FormatValue(out, v, sp, 0);
    if (format_used != nullptr) *format_used += out.size() - before;
    if (out.size() > max_bytes) return false;
  }
  if (!reordered && arg < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = arg; k < args.size(); ++k) {
      if (k > arg) out += ", ";
      if (args[k].is_nil()) {
        out += "<nil>";
      } else {
        out += args[k].TypeName();
        out += '=';
        out += ValueText(args[k]);
      }
    }
    out += ')';
  }
  return out.size() <= max_bytes;
}

}  // namespace platform::template_
