// The language's own functions: and, or, not, len, index, slice, the print
// family, the escapers, call and the comparisons.

#include "platform/template/format.h"
#include "platform/template/funcs.h"

namespace platform::template_::internal_ {

namespace {

enum class Basic { kNil, kBool, kInt, kUint, kFloat, kString, kOther };

Basic BasicKind(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInvalid:
    case Value::Kind::kNil:
      return Basic::kNil;
    case Value::Kind::kBool:
      return Basic::kBool;
    case Value::Kind::kInt:
    case Value::Kind::kInt64:
      return Basic::kInt;
    case Value::Kind::kUint64:
      return Basic::kUint;
    case Value::Kind::kFloat64:
      return Basic::kFloat;
    case Value::Kind::kString:
      return Basic::kString;
    default:
      return Basic::kOther;
  }
}

constexpr char kBadComparison[] = "incompatible types for comparison";
constexpr char kBadComparisonType[] = "invalid type for comparison";

Result<bool> Equal(const Value& a, const Value& b) {
  Basic ka = BasicKind(a), kb = BasicKind(b);
  if (ka == Basic::kNil || kb == Basic::kNil) return ka == kb;
  if (ka != kb) {
    if (ka == Basic::kInt && kb == Basic::kUint) {
      return a.int_value() >= 0 && a.uint_value() == b.uint_value();
    }
    if (ka == Basic::kUint && kb == Basic::kInt) {
      return b.int_value() >= 0 && a.uint_value() == b.uint_value();
    }
    return Status::Error(kBadComparison);
  }
  switch (ka) {
    case Basic::kBool:
      return a.bool_value() == b.bool_value();
    case Basic::kInt:
      return a.int_value() == b.int_value();
    case Basic::kUint:
      return a.uint_value() == b.uint_value();
    case Basic::kFloat:
      return a.float_value() == b.float_value();
    case Basic::kString:
      return a.str() == b.str();
    default:
      break;
  }
  if (a.kind() == Value::Kind::kObject && b.kind() == Value::Kind::kObject) {
    return a.TypeName() == b.TypeName() && a.object().Text() == b.object().Text();
  }
  if (a.kind() != b.kind()) {
    return Status::Error("non-comparable types " + ValueText(a) + ": " + a.TypeName() + ", " +
                         b.TypeName() + ": " + ValueText(b));
  }
  return Status::Error("non-comparable type " + ValueText(b) + ": " + b.TypeName());
}

Result<bool> Less(const Value& a, const Value& b) {
  Basic ka = BasicKind(a), kb = BasicKind(b);
  auto invalid = [](Basic k) {
    return k == Basic::kNil || k == Basic::kOther || k == Basic::kBool;
  };
  if (ka == Basic::kNil || ka == Basic::kOther || kb == Basic::kNil || kb == Basic::kOther) {
    return Status::Error(kBadComparisonType);
  }
  if (ka != kb) {
    if (ka == Basic::kInt && kb == Basic::kUint) {
      return a.int_value() < 0 || a.uint_value() < b.uint_value();
    }
    if (ka == Basic::kUint && kb == Basic::kInt) {
      return b.int_value() >= 0 && a.uint_value() < b.uint_value();
    }
    return Status::Error(kBadComparison);
  }
  if (invalid(ka)) return Status::Error(kBadComparisonType);
  switch (ka) {
    case Basic::kInt:
      return a.int_value() < b.int_value();
    case Basic::kUint:
      return a.uint_value() < b.uint_value();
    case Basic::kFloat:
      return a.float_value() < b.float_value();
    default:
      return a.str() < b.str();
  }
}

Result<Value> Eq(Call& c) {
  if (c.args.size() < 2) return Status::Error("missing argument for comparison");
  for (size_t i = 1; i < c.args.size(); ++i) {
    Result<bool> r = Equal(c.args[0], c.args[i]);
    if (!r.ok()) return r.status();
    if (*r) return Value::Bool(true);
  }
  return Value::Bool(false);
}

Result<int64_t> IndexArg(const Value& index, size_t cap) {
  int64_t x;
  switch (index.kind()) {
    case Value::Kind::kInt:
    case Value::Kind::kInt64:
      x = index.int_value();
      break;
    case Value::Kind::kUint64:
      x = index.uint_value() > INT64_MAX ? -1 : index.int_value();
      break;
    case Value::Kind::kInvalid:
    case Value::Kind::kNil:
      return Status::Error("cannot index slice/array with nil");
    default:
      return Status::Error("cannot index slice/array with type " + index.TypeName());
  }
  if (x < 0 || static_cast<uint64_t>(x) > cap) {
    return Status::Error("index out of range: " + std::to_string(x));
  }
  return x;
}

Value ZeroOf(ElemType e) {
  switch (e) {
    case ElemType::kString:
      return Value::String("");
    case ElemType::kInt:
      return Value::Int(0);
    default:
      return Value::Nil();
  }
}

Result<Value> Index(Call& c) {
  Value item = c.args[0];
  if (item.is_nil()) return Status::Error("index of untyped nil");
  for (size_t i = 1; i < c.args.size(); ++i) {
    const Value& index = c.args[i];
    if (item.is_nil()) return Status::Error("index of nil pointer");
    switch (item.kind()) {
      case Value::Kind::kList:
      case Value::Kind::kString: {
        Result<int64_t> x = IndexArg(index, item.size());
        if (!x.ok()) return x.status();
        if (static_cast<size_t>(*x) == item.size()) {
          return Status::Error("index out of range: " + std::to_string(*x));
        }
        if (item.kind() == Value::Kind::kString) {
          item = Value::Byte(static_cast<uint8_t>(item.str()[*x]));
        } else {
          Value next = item.list().items[*x];
          item = next;
        }
        break;
      }
      case Value::Kind::kMap: {
        if (index.is_nil()) return Status::Error("value is nil; should be of type string");
        if (index.kind() != Value::Kind::kString) {
          return Status::Error("value has type " + index.TypeName() + "; should be string");
        }
        const auto& items = item.map().items;
        auto it = items.find(index.str());
        Value next = it == items.end() ? ZeroOf(item.map().elem) : it->second;
        item = next;
        break;
      }
      default:
        return Status::Error("can't index item of type " + item.TypeName());
    }
  }
  return item;
}

// The text the escapers work on: one text as it is, else the operands
// printed, a missing value as "<no value>".
std::string EscaperInput(const std::vector<Value>& args) {
  if (args.size() == 1 && args[0].kind() == Value::Kind::kString) return args[0].str();
  std::vector<Value> printable = args;
  for (auto& a : printable) {
    if (a.is_nil()) a = Value::String("<no value>");
  }
  return Sprint(printable);
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\0':
        out += "\uFFFD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string JSEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '\\':
          out += "\\\\";
          continue;
        case '\'':
          out += "\\'";
          continue;
        case '"':
          out += "\\\"";
          continue;
        case '<':
          out += "\\u003C";
          continue;
        case '>':
          out += "\\u003E";
          continue;
        case '&':
          out += "\\u0026";
          continue;
        case '=':
          out += "\\u003D";
          continue;
        default:
          break;
      }
      if (c < ' ') {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    size_t n;
    int32_t r = Utf8Decode(s, i, &n);
    if (IsPrintable(r)) {
      out.append(s.substr(i, n));
    } else {
      char buf[16];
      std::snprintf(buf, sizeof(buf), "\\u%04X", static_cast<unsigned>(r));
      out += buf;
    }
    i += n;
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Registers a function that turns its operands into one text.
void DefText(FuncMap& m, const std::string& name, std::string (*f)(const std::vector<Value>&)) {
  Def(
      m, name, {Param::kAny},
      [f](Call& c) -> Result<Value> {
        std::string s = f(c.args);
        Status st = c.Reserve(s.size());
        if (!st.ok()) return st;
        return Value::String(std::move(s));
      },
      true);
}

}  // namespace

void AddBuiltins(FuncMap& m) {
  Func f_and;
  f_and.params = {Param::kAny, Param::kAny};
  f_and.variadic = true;
  f_and.special = Func::Special::kAnd;
  m["and"] = f_and;
  Func f_or = f_and;
  f_or.special = Func::Special::kOr;
  m["or"] = f_or;
  Def(m, "not", {Param::kAny},
      [](Call& c) -> Result<Value> { return Value::Bool(!c.args[0].Truth()); });
  Def(m, "len", {Param::kAny}, [](Call& c) -> Result<Value> {
    const Value& v = c.args[0];
    switch (v.kind()) {
      case Value::Kind::kString:
      case Value::Kind::kList:
      case Value::Kind::kMap:
        return Value::Int(static_cast<int64_t>(v.size()));
      case Value::Kind::kInvalid:
      case Value::Kind::kNil:
        return Status::Error("len of nil pointer");
      default:
        return Status::Error("len of type " + v.TypeName());
    }
  });
  Def(m, "index", {Param::kAny, Param::kAny}, Index, true);
  // "slice" is the library's, which replaces the language's (list functions).
  DefText(m, "print", Sprint);
  DefText(m, "println", Sprintln);
  Def(
      m, "printf", {Param::kString, Param::kAny},
      [](Call& c) -> Result<Value> {
        std::vector<Value> rest(c.args.begin() + 1, c.args.end());
        std::string out;
        if (!Sprintf(c.args[0].str(), rest, c.limits().max_value_bytes, out)) {
          return Status::Error("result exceeds the limit of " +
                               std::to_string(c.limits().max_value_bytes) + " bytes");
        }
        Status st = c.Reserve(out.size());
        if (!st.ok()) return st;
        return Value::String(std::move(out));
      },
      true);
  DefText(m, "html", [](const std::vector<Value>& a) { return HTMLEscape(EscaperInput(a)); });
  DefText(m, "js", [](const std::vector<Value>& a) { return JSEscape(EscaperInput(a)); });
  DefText(m, "urlquery", [](const std::vector<Value>& a) { return QueryEscape(EscaperInput(a)); });
  Def(
      m, "call", {Param::kAny, Param::kAny},
      [](Call& c) -> Result<Value> {
        // Data holds no functions, so there is never anything to call.
        if (c.args[0].is_nil()) return Status::Error("call of nil");
        return Status::Error("non-function of type " + c.args[0].TypeName());
      },
      true);
  Def(m, "eq", {Param::kAny, Param::kAny}, Eq, true);
  Def(m, "ne", {Param::kAny, Param::kAny}, [](Call& c) -> Result<Value> {
    Result<bool> r = Equal(c.args[0], c.args[1]);
    if (!r.ok()) return r.status();
    return Value::Bool(!*r);
  });
  Def(m, "lt", {Param::kAny, Param::kAny}, [](Call& c) -> Result<Value> {
    Result<bool> r = Less(c.args[0], c.args[1]);
    if (!r.ok()) return r.status();
    return Value::Bool(*r);
  });
  Def(m, "le", {Param::kAny, Param::kAny}, [](Call& c) -> Result<Value> {
    Result<bool> r = Less(c.args[0], c.args[1]);
    if (!r.ok()) return r.status();
    if (*r) return Value::Bool(true);
    Result<bool> e = Equal(c.args[0], c.args[1]);
    if (!e.ok()) return e.status();
    return Value::Bool(*e);
  });
  Def(m, "gt", {Param::kAny, Param::kAny}, [](Call& c) -> Result<Value> {
    Result<bool> r = Less(c.args[0], c.args[1]);
    if (!r.ok()) return r.status();
    if (*r) return Value::Bool(false);
    Result<bool> e = Equal(c.args[0], c.args[1]);
    if (!e.ok()) return e.status();
    return Value::Bool(!*e);
  });
  Def(m, "ge", {Param::kAny, Param::kAny}, [](Call& c) -> Result<Value> {
    Result<bool> r = Less(c.args[0], c.args[1]);
    if (!r.ok()) return r.status();
    return Value::Bool(!*r);
  });
}

}  // namespace platform::template_::internal_
