// Integer and floating-point arithmetic. Integer results are int64 and wrap
// on overflow; the float forms compute exactly on the operands' decimal
// texts and round once at the end, so that addf 1.1 2.2 gives 3.3.

#include <algorithm>
#include <cmath>

#include "platform/template/decimal.h"
#include "platform/template/format.h"
#include "platform/template/funcs.h"

namespace platform::template_::internal_ {

namespace {

using P = Param;

int64_t Wrap(uint64_t u) { return static_cast<int64_t>(u); }
uint64_t U(int64_t i) { return static_cast<uint64_t>(i); }

Value IntResult(int64_t v) { return Value::Int64(v); }

// A function of one or more operands folded pairwise.
template <typename T, typename Convert, typename Make>
void DefFold(FuncMap& m, const std::string& name, T (*op)(T, T), Convert convert, Make make) {
  Def(
      m, name, {P::kAny, P::kAny},
      [op, convert, make](Call& c) -> Result<Value> {
        T r = convert(c.args[0]);
        for (size_t i = 1; i < c.args.size(); ++i) r = op(r, convert(c.args[i]));
        return make(r);
      },
      true);
}

// Infinities and NaN have no decimal form; the decimal functions fail on
// them.
Status CheckDecimal(double f) {
  if (std::isfinite(f)) return Status();
  return Status::Error("Cannot create a Decimal from " + FormatFloat(f));
}

using DecimalOp = Result<Decimal> (*)(const Decimal&, const Decimal&, size_t);

// `op` folded over the operands from `start`, each read as the exact
// decimal of its float; the result rounds to the nearest float.
Result<Value> DecimalFold(Call& c, Decimal start, size_t first, DecimalOp op) {
  Decimal r = std::move(start);
  for (size_t i = first; i < c.args.size(); ++i) {
    double f = ToFloat64(c.args[i]);
    Status st = CheckDecimal(f);
    if (!st.ok()) return st;
    auto next = op(r, Decimal::FromFloat(f), c.limits().max_value_bytes);
    if (!next.ok()) return next.status();
    r = std::move(*next);
    st = c.Charge(r.Digits());
    if (!st.ok()) return st;
  }
  return Value::Float(r.ToFloat());
}

// A decimal fold whose first operand starts it.
void DefDecimalFold(FuncMap& m, const std::string& name, DecimalOp op) {
  Def(
      m, name, {P::kAny, P::kAny},
      [op](Call& c) -> Result<Value> {
        double f = ToFloat64(c.args[0]);
        Status st = CheckDecimal(f);
        if (!st.ok()) return st;
        return DecimalFold(c, Decimal::FromFloat(f), 1, op);
      },
      true);
}

void DefIntFold(FuncMap& m, const std::string& name, int64_t (*op)(int64_t, int64_t)) {
  DefFold<int64_t>(m, name, op, ToInt64, IntResult);
}

void DefFloatFold(FuncMap& m, const std::string& name, double (*op)(double, double)) {
  DefFold<double>(m, name, op, ToFloat64, Value::Float);
}

}  // namespace

void AddMathFuncs(FuncMap& m) {
  Def(
      m, "add", {P::kAny},
      [](Call& c) -> Result<Value> {
        uint64_t sum = 0;
        for (const auto& v : c.args) sum += U(ToInt64(v));
        return IntResult(Wrap(sum));
      },
      true);
  Def(m, "add1", {P::kAny},
      [](Call& c) -> Result<Value> { return IntResult(Wrap(U(ToInt64(c.args[0])) + 1)); });
  Def(m, "sub", {P::kAny, P::kAny}, [](Call& c) -> Result<Value> {
    return IntResult(Wrap(U(ToInt64(c.args[0])) - U(ToInt64(c.args[1]))));
  });
  Def(
      m, "mul", {P::kAny, P::kAny},
      [](Call& c) -> Result<Value> {
        uint64_t p = U(ToInt64(c.args[0]));
        for (size_t i = 1; i < c.args.size(); ++i) p *= U(ToInt64(c.args[i]));
        return IntResult(Wrap(p));
      },
      true);
  Def(m, "div", {P::kAny, P::kAny}, [](Call& c) -> Result<Value> {
    int64_t a = ToInt64(c.args[0]), b = ToInt64(c.args[1]);
    if (b == 0) return Status::Error("runtime error: integer divide by zero");
    if (a == INT64_MIN && b == -1) return IntResult(a);
    return IntResult(a / b);
  });
  Def(m, "mod", {P::kAny, P::kAny}, [](Call& c) -> Result<Value> {
    int64_t a = ToInt64(c.args[0]), b = ToInt64(c.args[1]);
    if (b == 0) return Status::Error("runtime error: integer divide by zero");
    if (b == -1) return IntResult(0);
    return IntResult(a % b);
  });
  for (const char* name : {"max", "biggest"}) {
    DefIntFold(m, name, [](int64_t a, int64_t b) { return std::max(a, b); });
  }
  DefIntFold(m, "min", [](int64_t a, int64_t b) { return std::min(a, b); });
  // The value's text read as an octal number; 0 when it is not one.
  Def(m, "toDecimal", {P::kAny}, [](Call& c) -> Result<Value> {
    std::string s = ToText(c.args[0]);
    size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    if (i == s.size()) return Value::Int64(0);
    uint64_t mag = 0;
    for (size_t k = i; k < s.size(); ++k) {
      if (s[k] < '0' || s[k] > '7') return Value::Int64(0);
      if (mag > (uint64_t{1} << 63) >> 3) return Value::Int64(0);
      mag = mag * 8 + (s[k] - '0');
    }
    bool neg = s[0] == '-';
    if (mag > (neg ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX))) return Value::Int64(0);
    return Value::Int64(neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag));
  });
  Def(m, "floor", {P::kAny},
      [](Call& c) -> Result<Value> { return Value::Float(std::floor(ToFloat64(c.args[0]))); });
  Def(m, "ceil", {P::kAny},
      [](Call& c) -> Result<Value> { return Value::Float(std::ceil(ToFloat64(c.args[0]))); });
  Def(
      m, "round", {P::kAny, P::kInt, P::kFloat64},
      [](Call& c) -> Result<Value> {
        double round_on = c.args.size() > 2 ? c.args[2].float_value() : 0.5;
        double val = ToFloat64(c.args[0]);
        double pow = std::pow(10.0, static_cast<double>(c.args[1].int_value()));
        double digit = pow * val;
        double whole;
        double frac = std::modf(digit, &whole);
        double r = frac >= round_on ? std::ceil(digit) : std::floor(digit);
        return Value::Float(r / pow);
      },
      true);

  Def(
      m, "addf", {P::kAny},
      [](Call& c) -> Result<Value> { return DecimalFold(c, Decimal(), 0, Decimal::Add); }, true);
  Def(m, "add1f", {P::kAny}, [](Call& c) -> Result<Value> {
    c.args.push_back(Value::Float(1));
    return DecimalFold(c, Decimal(), 0, Decimal::Add);
  });
  DefDecimalFold(m, "subf", Decimal::Sub);
  DefDecimalFold(m, "mulf", Decimal::Mul);
  DefDecimalFold(m, "divf", Decimal::Div);
  DefFloatFold(m, "maxf", [](double a, double b) { return std::fmax(a, b); });
  DefFloatFold(m, "minf", [](double a, double b) { return std::fmin(a, b); });
}

}  // namespace platform::template_::internal_
