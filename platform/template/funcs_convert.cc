// Conversion, default and reflection functions, and JSON output.

#include <cstdint>
#include <cstdlib>

#include "platform/template/format.h"
#include "platform/template/funcs.h"
#include "platform/template/json.h"

namespace platform::template_::internal_ {

namespace {

using P = Param;

Result<Value> DeepCopy(Call& c, const Value& v, int depth) {
  if (depth > kMaxValueDepth) return Status::Error("value nested too deeply to copy");
  if (v.kind() == Value::Kind::kList) {
    Status st = c.ReserveList(v.list().items.size());
    if (!st.ok()) return st;
    std::vector<Value> items;
    items.reserve(v.list().items.size());
    for (const auto& e : v.list().items) {
      Result<Value> r = DeepCopy(c, e, depth + 1);
      if (!r.ok()) return r;
      items.push_back(std::move(r).value());
    }
    return Value::NewList(std::move(items), v.list().elem);
  }
  if (v.kind() == Value::Kind::kMap) {
    Status st = c.ReserveList(v.map().items.size());
    if (!st.ok()) return st;
    std::map<std::string, Value> items;
    for (const auto& [k, e] : v.map().items) {
      Result<Value> r = DeepCopy(c, e, depth + 1);
      if (!r.ok()) return r;
      items.emplace_hint(items.end(), k, std::move(r).value());
    }
    return Value::NewMap(std::move(items), v.map().elem);
  }
  return v;
}

// Registers a JSON encoder; the plain form gives "" for a value JSON cannot
// hold (NaN), the must- form an error.
void DefJSON(FuncMap& m, const std::string& name, JSONOptions opts) {
  auto encode = [opts](Call& c, bool must) -> Result<Value> {
    std::string out, error;
    if (!EncodeJSON(c.args[0], opts, c.limits().max_value_bytes, out, error)) {
      // The attempt's work counts, so that failing over and over still ends.
      Status st = c.Charge(out.size());
      if (!st.ok()) return st;
      // Only a value JSON cannot hold gives "" in the plain form; going over
      // a bound is an error either way.
      if (must || error.rfind("json: unsupported value", 0) != 0) return Status::Error(error);
      return Value::String("");
    }
    Status st = c.Reserve(out.size());
    if (!st.ok()) return st;
    return Value::String(std::move(out));
  };
  Def(m, name, {P::kAny}, [encode](Call& c) { return encode(c, false); });
  std::string must = "must" + std::string(1, static_cast<char>(name[0] - 32)) + name.substr(1);
  Def(m, must, {P::kAny}, [encode](Call& c) { return encode(c, true); });
}

}  // namespace

void AddConversionFuncs(FuncMap& m) {
  Def(m, "atoi", {P::kString}, [](Call& c) -> Result<Value> {
    // As Go's Atoi, whose error the library drops: anything but an optional
    // sign and digits is 0, a value out of range saturates at the int64
    // bound, and so does a text whose digits overflow 64 bits before a byte
    // that is not a digit (Go stops reading there).
    const std::string& s = c.args[0].str();
    size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    const bool neg = i == 1 && s[0] == '-';
    if (i == s.size()) return Value::Int(0);
    uint64_t mag = 0;
    bool over = false;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return Value::Int(0);
      const auto d = static_cast<uint64_t>(s[i] - '0');
      if (mag > (UINT64_MAX - d) / 10) {
        over = true;
        break;
      }
      mag = mag * 10 + d;
    }
    const uint64_t limit = neg ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
    if (over || mag > limit) mag = limit;
    return Value::Int(neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag));
  });
  Def(m, "int", {P::kAny}, [](Call& c) -> Result<Value> { return Value::Int(ToInt64(c.args[0])); });
  Def(m, "int64", {P::kAny},
      [](Call& c) -> Result<Value> { return Value::Int64(ToInt64(c.args[0])); });
  Def(m, "float64", {P::kAny},
      [](Call& c) -> Result<Value> { return Value::Float(ToFloat64(c.args[0])); });
  Def(m, "toString", {P::kAny}, [](Call& c) -> Result<Value> {
    std::string s = ToText(c.args[0]);
    Status st = c.Reserve(s.size());
    if (!st.ok()) return st;
    return Value::String(std::move(s));
  });
  Def(
      m, "default", {P::kAny, P::kAny},
      [](Call& c) -> Result<Value> {
        if (c.args.size() < 2 || IsEmpty(c.args[1])) return c.args[0];
        return c.args[1];
      },
      true);
  Def(m, "empty", {P::kAny},
      [](Call& c) -> Result<Value> { return Value::Bool(IsEmpty(c.args[0])); });
  Def(
      m, "coalesce", {P::kAny},
      [](Call& c) -> Result<Value> {
        for (const auto& v : c.args) {
          if (!IsEmpty(v)) return v;
        }
        return Value::Nil();
      },
      true);
  Def(
      m, "all", {P::kAny},
      [](Call& c) -> Result<Value> {
        for (const auto& v : c.args) {
          if (IsEmpty(v)) return Value::Bool(false);
        }
        return Value::Bool(true);
      },
      true);
  Def(
      m, "any", {P::kAny},
      [](Call& c) -> Result<Value> {
        for (const auto& v : c.args) {
          if (!IsEmpty(v)) return Value::Bool(true);
        }
        return Value::Bool(false);
      },
      true);
  Def(m, "ternary", {P::kAny, P::kAny, P::kBool},
      [](Call& c) -> Result<Value> { return c.args[2].bool_value() ? c.args[0] : c.args[1]; });
  Def(m, "fail", {P::kString},
      [](Call& c) -> Result<Value> { return Status::Error(c.args[0].str()); });
  // The plain form gives nil for text that is not JSON.
  Def(m, "fromJson", {P::kString}, [](Call& c) -> Result<Value> {
    Result<Decoded> d = DecodeJSON(c.args[0].str(), c);
    if (!d.ok()) return d.status();
    return d->value;
  });
  Def(m, "mustFromJson", {P::kString}, [](Call& c) -> Result<Value> {
    Result<Decoded> d = DecodeJSON(c.args[0].str(), c);
    if (!d.ok()) return d.status();
    if (!d->error.ok()) return d->error;
    return d->value;
  });
  DefJSON(m, "toJson", JSONOptions{});
  DefJSON(m, "toPrettyJson", JSONOptions{true, true});
  DefJSON(m, "toRawJson", JSONOptions{false, false});
  Def(m, "typeOf", {P::kAny},
      [](Call& c) -> Result<Value> { return Value::String(c.args[0].TypeName()); });
  Def(m, "kindOf", {P::kAny},
      [](Call& c) -> Result<Value> { return Value::String(c.args[0].KindName()); });
  Def(m, "kindIs", {P::kString, P::kAny}, [](Call& c) -> Result<Value> {
    return Value::Bool(c.args[1].KindName() == c.args[0].str());
  });
  Def(m, "typeIs", {P::kString, P::kAny}, [](Call& c) -> Result<Value> {
    return Value::Bool(c.args[1].TypeName() == c.args[0].str());
  });
  // Also true for a pointer to the type.
  Def(m, "typeIsLike", {P::kString, P::kAny}, [](Call& c) -> Result<Value> {
    std::string t = c.args[1].TypeName();
    return Value::Bool(t == c.args[0].str() || t == "*" + c.args[0].str());
  });
  Def(m, "deepEqual", {P::kAny, P::kAny}, [](Call& c) -> Result<Value> {
    size_t steps = 0;
    Result<bool> r = DeepEqual(c.args[0], c.args[1], steps);
    if (!r.ok()) return r.status();
    return Value::Bool(*r);
  });
  // Nil has no type to copy: an error, as in the reference library.
  auto deep_copy = [](Call& c) -> Result<Value> {
    if (c.args[0].is_nil()) return Status::Error("cannot deep-copy nil");
    return DeepCopy(c, c.args[0], 0);
  };
  Def(m, "deepCopy", {P::kAny}, deep_copy);
  Def(m, "mustDeepCopy", {P::kAny}, deep_copy);
}

}  // namespace platform::template_::internal_
