/*
 * Shared groundwork for the template functions: a function table built once, accounting for the
 * bytes that calls produce, and loose conversions between values, numbers and texts. The
 * registration helpers fill the table through one definition routine, where a later entry under
 * the same name replaces the earlier one. Conversions never report failure: text that does not
 * parse becomes zero, so a caller cannot tell "abc" from "0". Byte accounting and deep comparison
 * both count into totals owned by the caller, so their limits span several calls.
 */
#include "platform/template/funcs.h"

#include <cmath>
#include <cstdlib>

#include "platform/template/format.h"

namespace platform::template_::internal_ {

const char* ParamName(Param p) {
  switch (p) {
    case Param::kAny:
      return "interface {}";
    case Param::kString:
      return "string";
    case Param::kInt:
      return "int";
    case Param::kInt64:
      return "int64";
    case Param::kUint32:
      return "uint32";
    case Param::kFloat64:
      return "float64";
    case Param::kBool:
      return "bool";
    case Param::kMap:
      return "map[string]interface {}";
  }
  // Reached only by a value outside the cases above.
  return "";
}

// The per-value limit is tested before anything is counted, so an oversized request leaves the
// total unchanged. A request that breaks the total limit stays counted, and later calls on the
// same budget fail too.
Status Call::Reserve(size_t bytes) {
  const Limits& l = *budget_.limits;
  if (bytes > l.max_value_bytes) {
    return Status::Error("result of " + std::to_string(bytes) + " bytes exceeds the limit of " +
                         std::to_string(l.max_value_bytes) + " bytes");
  }
  budget_.used += bytes;
  if (budget_.used > l.max_total_bytes) {
    return Status::Error("values exceed the limit of " + std::to_string(l.max_total_bytes) +
                         " bytes");
  }
  return Status();
}

// Counts work toward the total without the per-value limit that Reserve applies.
Status Call::Charge(size_t bytes) {
  const Limits& l = *budget_.limits;
  budget_.used += bytes;
  if (budget_.used > l.max_total_bytes) {
    return Status::Error("values exceed the limit of " + std::to_string(l.max_total_bytes) +
                         " bytes");
  }
  return Status();
}

Status Call::ReserveList(size_t n) {
  const Limits& l = *budget_.limits;
  if (n > l.max_list_length) {
    return Status::Error("list of " + std::to_string(n) + " elements exceeds the limit of " +
                         std::to_string(l.max_list_length));
  }
  // Each element is charged at a flat 16 bytes, so 1000 elements count as 16000. The length check
  // comes first, so the product is taken only of a bounded count.
  budget_.used += n * 16;
  if (budget_.used > l.max_total_bytes) {
    return Status::Error("values exceed the limit of " + std::to_string(l.max_total_bytes) +
                         " bytes");
  }
  return Status();
}

const FuncMap& Functions() {
  // Built on the first call, which C++ makes safe between threads, and never freed, so references
  // to the table stay valid until the process ends.
  static const FuncMap* m = [] {
    auto* m = new FuncMap;
    AddBuiltins(*m);
    // Must run right after AddBuiltins and before the other groups, or their functions would be
    // flagged as builtins as well.
    for (auto& [name, f] : *m) f.builtin = true;
    AddStringFuncs(*m);
    AddConversionFuncs(*m);
    AddListFuncs(*m);
    AddDictFuncs(*m);
    AddMathFuncs(*m);
    AddEncodingFuncs(*m);
    AddRegexFuncs(*m);
    AddSemverFuncs(*m);
    AddCryptoFuncs(*m);
    AddPathFuncs(*m);
    AddDateFuncs(*m);
    return m;
  }();
  return *m;
}

void Def(FuncMap& m, const std::string& name, std::vector<Param> params, FuncImpl f,
         bool variadic) {
  Func fn;
  fn.params = std::move(params);
  fn.variadic = variadic;
  fn.impl = std::move(f);
  // Assigns a whole new Func, so redefining a name also discards the flag set on the earlier
  // entry.
  m[name] = std::move(fn);
}

std::string ToText(const Value& v) {
  if (v.kind() == Value::Kind::kString) return v.str();
  return ValueText(v);
}

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Drops a fraction of zeros ("1.00" is "1"; "1." stays, ".0" is empty).
std::string TrimZeroDecimal(const std::string& s) {
  bool found_zero = false;
  // Scans from the end: "10.00" reaches the dot having seen only zeros and is cut to "10", while
  // "1.50" stops at the 5 and "100" finds no dot, so both come back whole.
  for (size_t i = s.size(); i > 0; --i) {
    char c = s[i - 1];
    if (c == '.') {
      if (found_zero) return s.substr(0, i - 1);
    } else if (c == '0') {
      found_zero = true;
    } else {
      return s;
    }
  }
  return s;
}

// Integer text with an optional sign and base prefix ("0x1f", "0o17",
// "017", "0b1"), underscores between digits; a fraction of zeros is
// dropped first.
bool ParseLenientInt(const std::string& text, int64_t& out) {
  std::string s = TrimZeroDecimal(text);
  if (s.empty()) return false;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  // Placement is checked here because the digit loop below simply skips underscores.
  if (!UnderscoresOK(s)) return false;
  int base = 10;
  // A lone "0" stays decimal. "017" is read in base 8 as 15, and "08" fails because 8 is no octal
  // digit. "0x" without digits takes the octal branch and fails on the x.
  if (s.size() > i + 1 && s[i] == '0') {
    char p = Lower(s[i + 1]);
    if (s.size() >= i + 3 && (p == 'x' || p == 'b' || p == 'o')) {
      base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
      i += 2;
    } else {
      base = 8;
      i += 1;
    }
  }
  if (i >= s.size()) return false;
  uint64_t mag = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') continue;
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : 99;
    if (d >= base) return false;
    // Tests before multiplying that mag * base + d stays within 2^63, so the unsigned arithmetic
    // cannot wrap. That bound is one above INT64_MAX because the lowest negative number needs it;
    // the check after the loop refuses it for positive text.
    if (mag > (static_cast<uint64_t>(INT64_MAX) + 1 - d) / base) return false;
    mag = mag * base + d;
  }
  if (!neg && mag > static_cast<uint64_t>(INT64_MAX)) return false;
  // Negating in unsigned arithmetic lets a magnitude of 2^63 become INT64_MIN without signed
  // overflow.
  out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return true;
}

// Structural equality with the types included; `steps` bounds the work on
// values that share parts.
Result<bool> DeepEqualAt(const Value& a, const Value& b, int depth, size_t& steps) {
  if (++steps > 1000000) return Status::Error("values too large to compare");
  if (depth > kMaxValueDepth) return Status::Error("values nested too deeply to compare");
  // Tested ahead of the kinds, so two nil values are equal whatever kind they report.
  if (a.is_nil() && b.is_nil()) return true;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kBool:
      return a.bool_value() == b.bool_value();
    case Value::Kind::kInt:
    case Value::Kind::kInt64:
    case Value::Kind::kUint64:
      // A byte and a plain integer with the same number are different.
      return a.is_byte() == b.is_byte() && a.int_value() == b.int_value();
    case Value::Kind::kFloat64:
      return a.float_value() == b.float_value();
    case Value::Kind::kString:
      return a.str() == b.str();
    case Value::Kind::kObject:
      return a.TypeName() == b.TypeName() && a.object().Text() == b.object().Text();
    case Value::Kind::kList: {
      // Shared storage settles the answer without a walk. A list holding NaN therefore equals
      // itself, although NaN compared as a float does not.
      if (a.list_ptr() == b.list_ptr()) return true;
      const auto &x = a.list(), &y = b.list();
      if (x.elem != y.elem || x.items.size() != y.items.size()) return false;
      for (size_t i = 0; i < x.items.size(); ++i) {
        Result<bool> r = DeepEqualAt(x.items[i], y.items[i], depth + 1, steps);
        // Passes on either an error or the first difference.
        if (!r.ok() || !*r) return r;
      }
      return true;
    }
    case Value::Kind::kMap: {
      if (a.map_ptr() == b.map_ptr()) return true;
      const auto &x = a.map(), &y = b.map();
      if (x.elem != y.elem || x.items.size() != y.items.size()) return false;
      // Both maps are walked in step, which relies on equal key sets iterating in the same order.
      auto ib = y.items.begin();
      for (auto ia = x.items.begin(); ia != x.items.end(); ++ia, ++ib) {
        if (ia->first != ib->first) return false;
        Result<bool> r = DeepEqualAt(ia->second, ib->second, depth + 1, steps);
        if (!r.ok() || !*r) return r;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// Remembers the class of the last character: '^' start, '0' digit or base prefix, '_' underscore,
// '!' anything else. An underscore must follow a digit or prefix and precede a digit, so "0x_1f"
// and "1_000" pass while "_1", "1__0", "1_.5" and "1_" fail.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = Lower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Checks the whole text and, on success, puts a copy without underscores in `plain`, ready for
// strtod. strtod alone would accept a valid start such as the "1.5" of "1.5kg".
bool GoFloatSyntax(std::string_view s, std::string& plain) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string rest;
  for (char c : s.substr(i)) rest += Lower(c);
  // Infinity may carry a sign, but "nan" may not.
  if (rest == "inf" || rest == "infinity" || (i == 0 && rest == "nan")) {
    plain = std::string(s);
    return true;
  }
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool dot = false, digits = false;
  for (; i < s.size(); ++i) {
    char c = Lower(s[i]);
    if (c == '_') continue;
    if (c == '.') {
      if (dot) break;
      dot = true;
      continue;
    }
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      digits = true;
      continue;
    }
    break;
  }
  if (!digits) return false;
  // In hexadecimal, e is a digit, so the exponent is marked by p and is required: "0x1p-2" is
  // 0.25, while "0x1" is refused.
  if (i < s.size() && Lower(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_')) ++i;
  } else if (hex) {
    return false;
  }
  if (i != s.size()) return false;
  if (s.find('_') != std::string_view::npos && !UnderscoresOK(s)) return false;
  plain.clear();
  for (char c : s) {
    if (c != '_') plain += c;
  }
  return true;
}

// `steps` is not reset here, so a caller passing the same counter to several comparisons bounds
// their combined work.
Result<bool> DeepEqual(const Value& a, const Value& b, size_t& steps) {
  return DeepEqualAt(a, b, 0, steps);
}

// Floats are truncated but text is not: the float 1.5 gives 1, while the text "1.5" gives 0
// because only a fraction of zeros is dropped.
int64_t ToInt64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kBool:
      return v.bool_value() ? 1 : 0;
    case Value::Kind::kInt:
    case Value::Kind::kInt64:
    case Value::Kind::kUint64:
      return v.int_value();
    case Value::Kind::kFloat64: {
      double f = v.float_value();
      // Saturates outside the int64 range (Go's result there depends on
      // the processor); NaN gives the lowest.
      if (!(f >= -0x1p63 && f < 0x1p63)) return f > 0 ? INT64_MAX : INT64_MIN;
      return static_cast<int64_t>(f);
    }
    case Value::Kind::kString: {
      int64_t out = 0;
      return ParseLenientInt(v.str(), out) ? out : 0;
    }
    default:
      return 0;
  }
}

double ToFloat64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kBool:
      return v.bool_value() ? 1 : 0;
    case Value::Kind::kInt:
    case Value::Kind::kInt64:
      return static_cast<double>(v.int_value());
    // Kept apart from the signed kinds so that numbers from 2^63 up stay positive.
    case Value::Kind::kUint64:
      return static_cast<double>(v.uint_value());
    case Value::Kind::kFloat64:
      return v.float_value();
    case Value::Kind::kString: {
      // Go's float syntax; a text out of range reads as 0, as a failed
      // parse does.
      std::string plain;
      if (!GoFloatSyntax(v.str(), plain)) return 0;
      double f = std::strtod(plain.c_str(), nullptr);
      // strtod also returns infinity on overflow. Only a spelled-out infinity contains an i, so
      // "1e999" gives 0 while "inf" is kept.
      if (std::isinf(f) && plain.find_first_of("iI") == std::string::npos) return 0;
      return f;
    }
    default:
      return 0;
  }
}

bool IsEmpty(const Value& v) {
  // Objects count as non-empty without asking for their truth value.
  if (v.kind() == Value::Kind::kObject) return false;
  return !v.Truth();
}

// Nil elements are dropped, so the result can be shorter than the list and positions may shift. A
// single non-nil value becomes one text, and nil gives none.
std::vector<std::string> ToTexts(const Value& v) {
  std::vector<std::string> out;
  if (v.kind() == Value::Kind::kList) {
    for (const auto& e : v.list().items) {
      if (!e.is_nil()) out.push_back(ToText(e));
    }
    return out;
  }
  if (v.is_nil()) return out;
  out.push_back(ToText(v));
  return out;
}

// The element type is recorded as string, and DeepEqual compares it: a list with the same texts
// but another element type is not equal.
Value StringList(std::vector<std::string> items) {
  std::vector<Value> vals;
  vals.reserve(items.size());
  for (auto& s : items) vals.push_back(Value::String(std::move(s)));
  return Value::NewList(std::move(vals), ElemType::kString);
}

}  // namespace platform::template_::internal_
