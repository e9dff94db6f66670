#include "platform/template/json.h"

#include <charconv>
#include <cmath>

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
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof(buf), f,
                           sci ? std::chars_format::scientific : std::chars_format::fixed);
    std::string s(buf, r.ptr);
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

}  // namespace platform::template_::internal_
