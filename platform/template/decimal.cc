#include "platform/template/decimal.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>

namespace platform::template_::internal_ {

namespace {

constexpr uint32_t kBase = 1000000000;
constexpr uint32_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

using Mag = std::vector<uint32_t>;

// Drops zero limbs at the top.
void Trim(Mag& m) {
  while (!m.empty() && m.back() == 0) m.pop_back();
}

// Decimal digits of a magnitude.
size_t DigitsOf(const Mag& m) {
  if (m.empty()) return 0;
  size_t d = (m.size() - 1) * 9;
  for (uint32_t top = m.back(); top != 0; top /= 10) ++d;
  return d;
}

// -1, 0 or 1 as a is below, equal to or above b.
int Compare(const Mag& a, const Mag& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// a + b.
Mag AddMag(const Mag& a, const Mag& b) {
  Mag out;
  size_t n = std::max(a.size(), b.size());
  out.reserve(n + 1);
  uint64_t carry = 0;
  for (size_t i = 0; i < n; ++i) {
    uint64_t s = carry + (i < a.size() ? a[i] : 0) + (i < b.size() ? b[i] : 0);
    out.push_back(static_cast<uint32_t>(s % kBase));
    carry = s / kBase;
  }
  if (carry != 0) out.push_back(static_cast<uint32_t>(carry));
  return out;
}

// a - b for a >= b.
Mag SubMag(const Mag& a, const Mag& b) {
  Mag out(a);
  int64_t borrow = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    int64_t d = static_cast<int64_t>(out[i]) - borrow - (i < b.size() ? b[i] : 0);
    borrow = d < 0 ? 1 : 0;
    if (d < 0) d += kBase;
    out[i] = static_cast<uint32_t>(d);
  }
  Trim(out);
  return out;
}

// m × f for f <= 10^9.
void MulSmall(Mag& m, uint32_t f) {
  uint64_t carry = 0;
  for (uint32_t& limb : m) {
    uint64_t p = static_cast<uint64_t>(limb) * f + carry;
    limb = static_cast<uint32_t>(p % kBase);
    carry = p / kBase;
  }
  while (carry != 0) {
    m.push_back(static_cast<uint32_t>(carry % kBase));
    carry /= kBase;
  }
  Trim(m);
}

// m × 10^k.
void ShiftUp(Mag& m, uint64_t k) {
  if (m.empty()) return;
  m.insert(m.begin(), static_cast<size_t>(k / 9), 0);
  MulSmall(m, kPow10[k % 9]);
}

// a × b.
Mag MulMag(const Mag& a, const Mag& b) {
  if (a.empty() || b.empty()) return {};
  std::vector<uint64_t> acc(a.size() + b.size() + 1, 0);
  for (size_t i = 0; i < a.size(); ++i) {
    uint64_t carry = 0;
    for (size_t j = 0; j < b.size(); ++j) {
      uint64_t cur = acc[i + j] + static_cast<uint64_t>(a[i]) * b[j] + carry;
      acc[i + j] = cur % kBase;
      carry = cur / kBase;
    }
    for (size_t k = i + b.size(); carry != 0; ++k) {
      uint64_t cur = acc[k] + carry;
      acc[k] = cur % kBase;
      carry = cur / kBase;
    }
  }
  Mag out(acc.begin(), acc.end());
  Trim(out);
  return out;
}

// m / d (truncated); the remainder goes to `rem`.
Mag DivSmall(const Mag& m, uint64_t d, uint64_t* rem) {
  Mag q(m.size());
  unsigned __int128 r = 0;
  for (size_t i = m.size(); i-- > 0;) {
    r = r * kBase + m[i];
    q[i] = static_cast<uint32_t>(r / d);
    r %= d;
  }
  *rem = static_cast<uint64_t>(r);
  Trim(q);
  return q;
}

// The decimal text of a magnitude ("0" for zero).
std::string ToDigits(const Mag& m) {
  if (m.empty()) return "0";
  std::string out = std::to_string(m.back());
  for (size_t i = m.size() - 1; i-- > 0;) {
    std::string limb = std::to_string(m[i]);
    out.append(9 - limb.size(), '0');
    out += limb;
  }
  return out;
}

// A magnitude from decimal digits.
Mag FromDigits(std::string_view d) {
  Mag out;
  for (size_t end = d.size(); end > 0;) {
    size_t begin = end >= 9 ? end - 9 : 0;
    uint32_t limb = 0;
    for (size_t i = begin; i < end; ++i) limb = limb * 10 + static_cast<uint32_t>(d[i] - '0');
    out.push_back(limb);
    end = begin;
  }
  Trim(out);
  return out;
}

// The error past the digit bound.
Status TooLarge(size_t digits, size_t max_digits) {
  return Status::Error("decimal of " + std::to_string(digits) + " digits exceeds the limit of " +
                       std::to_string(max_digits) + " digits");
}

}  // namespace

Decimal Decimal::FromFloat(double f) {
  Decimal d;
  if (f == 0) return d;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), f, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  d.neg_ = f < 0;
  d.mag_ = FromDigits(digits);
  std::string_view exp_text = s.substr(e + 1);
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  int64_t exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  d.exp_ = exp - static_cast<int64_t>(digits.size() - 1);
  return d;
}

double Decimal::ToFloat() const {
  if (IsZero()) return 0;
  // Reading the exact decimal text rounds correctly.
  std::string text = neg_ ? "-" : "";
  text += ToDigits(mag_);
  // Appended apart: "e" + std::to_string() trips g++ 12's -Wrestrict at -O3.
  text += 'e';
  text += std::to_string(exp_);
  return std::strtod(text.c_str(), nullptr);
}

size_t Decimal::Digits() const { return DigitsOf(mag_); }

Result<Decimal> Decimal::Add(const Decimal& a, const Decimal& b, size_t max_digits) {
  if (b.IsZero()) return a;
  if (a.IsZero()) return b;
  // Bring both to the smaller exponent.
  Mag x = a.mag_, y = b.mag_;
  int64_t exp = std::min(a.exp_, b.exp_);
  Mag& up = a.exp_ > exp ? x : y;
  uint64_t shift = static_cast<uint64_t>(std::max(a.exp_, b.exp_) - exp);
  size_t digits = DigitsOf(up);
  if (shift > max_digits || digits + shift > max_digits)
    return TooLarge(digits + shift, max_digits);
  ShiftUp(up, shift);
  Decimal out;
  out.exp_ = exp;
  if (a.neg_ == b.neg_) {
    out.mag_ = AddMag(x, y);
    out.neg_ = a.neg_;
  } else {
    int cmp = Compare(x, y);
    if (cmp == 0) return Decimal();
    out.mag_ = cmp > 0 ? SubMag(x, y) : SubMag(y, x);
    out.neg_ = cmp > 0 ? a.neg_ : b.neg_;
  }
  return out;
}

Result<Decimal> Decimal::Sub(const Decimal& a, const Decimal& b, size_t max_digits) {
  Decimal minus = b;
  minus.neg_ = !b.IsZero() && !b.neg_;
  return Add(a, minus, max_digits);
}

Result<Decimal> Decimal::Mul(const Decimal& a, const Decimal& b, size_t max_digits) {
  if (a.IsZero() || b.IsZero()) return Decimal();
  size_t digits = a.Digits() + b.Digits();
  if (digits > max_digits) return TooLarge(digits, max_digits);
  Decimal out;
  out.mag_ = MulMag(a.mag_, b.mag_);
  out.neg_ = a.neg_ != b.neg_;
  out.exp_ = a.exp_ + b.exp_;
  return out;
}

Result<Decimal> Decimal::Div(const Decimal& a, const Decimal& b, size_t max_digits) {
  if (b.IsZero()) return Status::Error("decimal division by 0");
  if (b.mag_.size() > 3 || (b.mag_.size() == 3 && b.mag_[2] > 17)) {
    return Status::Error("decimal divisor of " + std::to_string(b.Digits()) + " digits");
  }
  uint64_t divisor = 0;
  for (size_t i = b.mag_.size(); i-- > 0;) divisor = divisor * kBase + b.mag_[i];
  if (a.IsZero()) return Decimal();
  // The quotient as an integer count of 10^-16: a × 10^shift / b.
  int64_t shift = a.exp_ - b.exp_ + kDivisionPlaces;
  Mag q;
  bool round_up;
  if (shift >= 0) {
    size_t digits = a.Digits();
    if (static_cast<uint64_t>(shift) > max_digits || digits + shift > max_digits) {
      return TooLarge(digits + shift, max_digits);
    }
    Mag scaled = a.mag_;
    ShiftUp(scaled, static_cast<uint64_t>(shift));
    uint64_t rem;
    q = DivSmall(scaled, divisor, &rem);
    round_up = rem >= divisor - rem;
  } else {
    // Dividing by b × 10^-shift: the truncated a / b loses its last
    // -shift digits, and those digits alone decide the rounding (the
    // remainder of a / b is below one unit of them).
    uint64_t rem;
    std::string digits = ToDigits(DivSmall(a.mag_, divisor, &rem));
    uint64_t drop = static_cast<uint64_t>(-shift);
    if (drop > digits.size()) return Decimal();
    size_t keep = digits.size() - static_cast<size_t>(drop);
    round_up = digits[keep] >= '5';
    q = FromDigits(std::string_view(digits).substr(0, keep));
  }
  if (round_up) q = AddMag(q, Mag{1});
  Trim(q);
  Decimal out;
  if (q.empty()) return out;
  out.mag_ = std::move(q);
  out.neg_ = a.neg_ != b.neg_;
  out.exp_ = -kDivisionPlaces;
  return out;
}

}  // namespace platform::template_::internal_
