#include "platform/template/json.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "platform/template/format.h"
#include "platform/template/funcs.h"

namespace platform::template_::internal_ {

namespace {

class Encoder {
 public:
  Encoder(const JSONOptions& opts, size_t max_bytes, std::string& out)
      : opts_(opts), max_(max_bytes), out_(out) {}

  bool Encode(const Value& v, int depth) {
    if (out_.size() > max_) {
      error_ = "result exceeds the limit of " + std::to_string(max_) + " bytes";
      return false;
    }
    if (depth > kMaxValueDepth) {
      error_ = "json: value nested too deeply";
      return false;
    }
    switch (v.kind()) {
      case Value::Kind::kInvalid:
      case Value::Kind::kNil:
        out_ += "null";
        return true;
      case Value::Kind::kBool:
        out_ += v.bool_value() ? "true" : "false";
        return true;
      case Value::Kind::kInt:
      case Value::Kind::kInt64:
        out_ += std::to_string(v.int_value());
        return true;
      case Value::Kind::kUint64:
        out_ += std::to_string(v.uint_value());
        return true;
      case Value::Kind::kFloat64:
        return Float(v.float_value());
      case Value::Kind::kString:
        String(v.str());
        return true;
      case Value::Kind::kObject:
        String(v.object().Text());
        return true;
      case Value::Kind::kList: {
        if (v.list().is_nil) {
          out_ += "null";
          return true;
        }
        const auto& items = v.list().items;
        out_ += '[';
        for (size_t i = 0; i < items.size(); ++i) {
          if (i > 0) out_ += ',';
          Newline(depth + 1);
          if (!Encode(items[i], depth + 1)) return false;
        }
        if (!items.empty()) Newline(depth);
        out_ += ']';
        return true;
      }
      case Value::Kind::kMap: {
        if (v.map().is_nil) {
          out_ += "null";
          return true;
        }
        const auto& items = v.map().items;
        out_ += '{';
        bool first = true;
        for (const auto& [k, e] : items) {
          if (!first) out_ += ',';
          first = false;
          Newline(depth + 1);
          String(k);
          out_ += opts_.pretty ? ": " : ":";
          if (!Encode(e, depth + 1)) return false;
        }
        if (!items.empty()) Newline(depth);
        out_ += '}';
        return true;
      }
    }
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  void Newline(int depth) {
    if (!opts_.pretty) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }

  bool Float(double f) {
    if (!std::isfinite(f)) {
      error_ = "json: unsupported value: " + FormatFloat(f);
      return false;
    }
    double a = std::fabs(f);
    bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
    // The shortest digits that read back, laid out without an exponent:
    // 1e20 prints 100000000000000000000, 2^64 18446744073709552000.
    std::string s = FormatFloatAs(f, sci ? 'e' : 'f', -1);
    if (sci) {
      size_t n = s.size();
      if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    }
    out_ += s;
    return true;
  }

  void String(const std::string& s) {
    static const char kHex[] = "0123456789abcdef";
    out_ += '"';
    for (size_t i = 0; i < s.size();) {
      unsigned char c = s[i];
      if (c < 0x80) {
        ++i;
        switch (c) {
          case '"':
            out_ += "\\\"";
            continue;
          case '\\':
            out_ += "\\\\";
            continue;
          case '\n':
            out_ += "\\n";
            continue;
          case '\r':
            out_ += "\\r";
            continue;
          case '\t':
            out_ += "\\t";
            continue;
          case '\b':
            out_ += "\\b";
            continue;
          case '\f':
            out_ += "\\f";
            continue;
          default:
            break;
        }
        if (c < 0x20 || (opts_.escape_html && (c == '<' || c == '>' || c == '&'))) {
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 15];
        } else {
          out_ += static_cast<char>(c);
        }
        continue;
      }
      size_t n;
      int32_t r = Utf8Decode(s, i, &n);
      if (r == 0xFFFD && n == 1) {
        out_ += "\\ufffd";
      } else if (r == 0x2028 || r == 0x2029) {
        out_ += r == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out_.append(s, i, n);
      }
      i += n;
    }
    out_ += '"';
  }

  const JSONOptions& opts_;
  size_t max_;
  std::string& out_;
  std::string error_;
};

}  // namespace

bool EncodeJSON(const Value& v, const JSONOptions& opts, size_t max_bytes, std::string& out,
                std::string& error) {
  Encoder e(opts, max_bytes, out);
  bool ok = e.Encode(v, 0) && out.size() <= max_bytes;
  if (!ok) {
    error = e.error().empty()
                ? "result exceeds the limit of " + std::to_string(max_bytes) + " bytes"
                : e.error();
  }
  return ok;
}

namespace {

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A byte as Go's scanner quotes it in errors: the byte read as a code point.
std::string QuoteByte(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string r;
  Utf8Append(r, c);
  std::string q = GoQuote(r);
  // Appended piecewise: GCC 12 at -O3 misreads `"'" + q.substr(...)` as an
  // overlapping copy (-Wrestrict).
  std::string out = "'";
  out.append(q, 1, q.size() - 2);
  out.push_back('\'');
  return out;
}

// Go's JSON syntax check: a state machine over the bytes with a stack of
// the open containers, so that depth costs no native stack.
class Scanner {
 public:
  // The Go message of the first syntax error, or "" when `in` is valid.
  std::string Check(std::string_view in) {
    for (unsigned char c : in) {
      if (!Step(c)) return error_;
    }
    // The end reads as a space: a number or the last value ends there.
    if (!end_top_ && !Step(' ')) return error_;
    if (!end_top_) return "unexpected end of JSON input";
    return "";
  }

 private:
  enum class St {
    kBeginValue,
    kBeginValueOrEmpty,
    kBeginStringOrEmpty,
    kBeginString,
    kEndValue,
    kEndTop,
    kInString,
    kInStringEsc,
    kInStringEscU,  // `hex_` digits read
    kNeg,
    k1,
    k0,
    kDot,
    kDot0,
    kE,
    kESign,
    kE0,
    kLiteral,  // within true, false or null
  };
  enum Container : char { kObjectKey, kObjectValue, kArrayValue };

  bool Fail(unsigned char c, const std::string& context) {
    error_ = "invalid character " + QuoteByte(c) + " " + context;
    return false;
  }

  bool Push(unsigned char c, Container k) {
    stack_.push_back(k);
    if (stack_.size() > kMaxJSONDepth) return Fail(c, "exceeded max depth");
    return true;
  }

  bool Step(unsigned char c) {
    switch (st_) {
      case St::kBeginValueOrEmpty:
        if (IsSpace(c)) return true;
        if (c == ']') return EndValue(c);
        return BeginValue(c);
      case St::kBeginValue:
        return BeginValue(c);
      case St::kBeginStringOrEmpty:
        if (IsSpace(c)) return true;
        if (c == '}') {
          stack_.back() = kObjectValue;
          return EndValue(c);
        }
        [[fallthrough]];
      case St::kBeginString:
        if (IsSpace(c)) return true;
        if (c == '"') {
          st_ = St::kInString;
          return true;
        }
        return Fail(c, "looking for beginning of object key string");
      case St::kEndValue:
        return EndValue(c);
      case St::kEndTop:
        if (!IsSpace(c)) return Fail(c, "after top-level value");
        return true;
      case St::kInString:
        if (c == '"') {
          st_ = St::kEndValue;
        } else if (c == '\\') {
          st_ = St::kInStringEsc;
        } else if (c < 0x20) {
          return Fail(c, "in string literal");
        }
        return true;
      case St::kInStringEsc:
        switch (c) {
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
          case '\\':
          case '/':
          case '"':
            st_ = St::kInString;
            return true;
          case 'u':
            st_ = St::kInStringEscU;
            hex_ = 0;
            return true;
          default:
            return Fail(c, "in string escape code");
        }
      case St::kInStringEscU:
        if (!IsHexDigit(c)) return Fail(c, "in \\u hexadecimal character escape");
        if (++hex_ == 4) st_ = St::kInString;
        return true;
      case St::kNeg:
        if (c == '0') {
          st_ = St::k0;
          return true;
        }
        if (c >= '1' && c <= '9') {
          st_ = St::k1;
          return true;
        }
        return Fail(c, "in numeric literal");
      case St::k1:
        if (IsDigit(c)) return true;
        [[fallthrough]];
      case St::k0:
        if (c == '.') {
          st_ = St::kDot;
          return true;
        }
        if (c == 'e' || c == 'E') {
          st_ = St::kE;
          return true;
        }
        return EndValue(c);
      case St::kDot:
        if (IsDigit(c)) {
          st_ = St::kDot0;
          return true;
        }
        return Fail(c, "after decimal point in numeric literal");
      case St::kDot0:
        if (IsDigit(c)) return true;
        if (c == 'e' || c == 'E') {
          st_ = St::kE;
          return true;
        }
        return EndValue(c);
      case St::kE:
        if (c == '+' || c == '-') {
          st_ = St::kESign;
          return true;
        }
        [[fallthrough]];
      case St::kESign:
        if (IsDigit(c)) {
          st_ = St::kE0;
          return true;
        }
        return Fail(c, "in exponent of numeric literal");
      case St::kE0:
        if (IsDigit(c)) return true;
        return EndValue(c);
      case St::kLiteral:
        if (c != literal_[literal_at_]) {
          return Fail(c, std::string("in literal ") + literal_ + " (expecting " +
                             QuoteByte(literal_[literal_at_]) + ")");
        }
        if (literal_[++literal_at_] == '\0') st_ = St::kEndValue;
        return true;
    }
    return true;
  }

  bool BeginValue(unsigned char c) {
    if (IsSpace(c)) return true;
    switch (c) {
      case '{':
        st_ = St::kBeginStringOrEmpty;
        return Push(c, kObjectKey);
      case '[':
        st_ = St::kBeginValueOrEmpty;
        return Push(c, kArrayValue);
      case '"':
        st_ = St::kInString;
        return true;
      case '-':
        st_ = St::kNeg;
        return true;
      case '0':
        st_ = St::k0;
        return true;
      case 't':
      case 'f':
      case 'n':
        literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
        literal_at_ = 1;
        st_ = St::kLiteral;
        return true;
      default:
        if (c >= '1' && c <= '9') {
          st_ = St::k1;
          return true;
        }
        return Fail(c, "looking for beginning of value");
    }
  }

  bool EndValue(unsigned char c) {
    if (stack_.empty()) {
      st_ = St::kEndTop;
      end_top_ = true;
      return Step(c);
    }
    if (IsSpace(c)) {
      st_ = St::kEndValue;
      return true;
    }
    switch (stack_.back()) {
      case kObjectKey:
        if (c == ':') {
          stack_.back() = kObjectValue;
          st_ = St::kBeginValue;
          return true;
        }
        return Fail(c, "after object key");
      case kObjectValue:
        if (c == ',') {
          stack_.back() = kObjectKey;
          st_ = St::kBeginString;
          return true;
        }
        if (c == '}') {
          stack_.pop_back();
          return EndValue2();
        }
        return Fail(c, "after object key:value pair");
      case kArrayValue:
        if (c == ',') {
          st_ = St::kBeginValue;
          return true;
        }
        if (c == ']') {
          stack_.pop_back();
          return EndValue2();
        }
        return Fail(c, "after array element");
    }
    return true;
  }

  // After a closing bracket: the value ended, and so maybe the text.
  bool EndValue2() {
    st_ = St::kEndValue;
    if (stack_.empty()) {
      st_ = St::kEndTop;
      end_top_ = true;
    }
    return true;
  }

  St st_ = St::kBeginValue;
  std::vector<Container> stack_;
  const char* literal_ = "";
  size_t literal_at_ = 0;
  int hex_ = 0;
  bool end_top_ = false;
  std::string error_;
};

int Hex4(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int r = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    unsigned char c = s[k];
    if (!IsHexDigit(c)) return -1;
    r = r * 16 + (IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return r;
}

// The text of a checked string literal starting at `s[i]` (its opening
// quote); `i` ends past the closing quote.
std::string Unquote(std::string_view s, size_t& i) {
  std::string out;
  ++i;
  while (s[i] != '"') {
    unsigned char c = s[i];
    if (c == '\\') {
      char e = s[i + 1];
      if (e != 'u') {
        static const std::string_view kFrom = "bfnrt\\/\"", kTo = "\b\f\n\r\t\\/\"";
        out += kTo[kFrom.find(e)];
        i += 2;
        continue;
      }
      int r = Hex4(s, i);
      i += 6;
      if (r >= 0xD800 && r < 0xE000) {
        // A surrogate: a valid pair is one character, anything else U+FFFD.
        int r2 = Hex4(s, i);
        if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
          i += 6;
          Utf8Append(out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
          continue;
        }
        r = 0xFFFD;
      }
      Utf8Append(out, r);
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t n;
    int32_t r = Utf8Decode(s, i, &n);
    Utf8Append(out, r);
    i += n;
  }
  ++i;
  return out;
}

}  // namespace

Result<Decoded> DecodeJSON(std::string_view in, Call& c) {
  Status st = c.Charge(in.size());
  if (!st.ok()) return st;
  Decoded d;
  std::string syntax = Scanner().Check(in);
  if (!syntax.empty()) {
    d.error = Status::Error(syntax);
    return d;
  }
  // The text is valid: build the value with a stack of open containers.
  struct Open {
    bool object;
    std::vector<Value> items;
    std::map<std::string, Value> members;
    std::string key;
    bool have_key = false;
  };
  std::vector<Open> open;
  std::optional<Value> root;
  auto place = [&](Value v) {
    if (open.empty()) {
      root = std::move(v);
    } else if (!open.back().object) {
      open.back().items.push_back(std::move(v));
    } else {
      open.back().members.insert_or_assign(std::move(open.back().key), std::move(v));
      open.back().have_key = false;
    }
  };
  size_t i = 0;
  while (!root) {
    unsigned char ch = in[i];
    if (IsSpace(ch) || ch == ',' || ch == ':') {
      ++i;
      continue;
    }
    switch (ch) {
      case '{':
      case '[':
        open.push_back(Open{ch == '{', {}, {}, {}, false});
        ++i;
        break;
      case '}':
      case ']': {
        ++i;
        Open o = std::move(open.back());
        open.pop_back();
        st = c.ReserveList(o.object ? o.members.size() : o.items.size());
        if (!st.ok()) return st;
        place(o.object ? Value::NewMap(std::move(o.members)) : Value::NewList(std::move(o.items)));
        break;
      }
      case '"': {
        std::string text = Unquote(in, i);
        if (!open.empty() && open.back().object && !open.back().have_key) {
          open.back().key = std::move(text);
          open.back().have_key = true;
        } else {
          place(Value::String(std::move(text)));
        }
        break;
      }
      case 't':
        place(Value::Bool(true));
        i += 4;
        break;
      case 'f':
        place(Value::Bool(false));
        i += 5;
        break;
      case 'n':
        place(Value::Nil());
        i += 4;
        break;
      default: {
        size_t start = i;
        while (i < in.size() && (IsDigit(in[i]) || in[i] == '-' || in[i] == '+' || in[i] == '.' ||
                                 in[i] == 'e' || in[i] == 'E')) {
          ++i;
        }
        std::string num(in.substr(start, i - start));
        errno = 0;
        double f = std::strtod(num.c_str(), nullptr);
        if (errno == ERANGE && std::isinf(f)) {
          if (d.error.ok()) {
            d.error = Status::Error("json: cannot unmarshal number " + num +
                                    " into Go value of type float64");
          }
          place(Value::Nil());
        } else {
          place(Value::Float(f));
        }
        break;
      }
    }
  }
  d.value = std::move(*root);
  return d;
}

}  // namespace platform::template_::internal_
