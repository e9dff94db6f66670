#include "platform/kube/quantity.h"

#include <algorithm>
#include <limits>

namespace platform::kube {

namespace {

using i128 = __int128;

constexpr char kFormatError[] =
    "quantities must match the regular expression "
    "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
// Values beyond this are refused rather than wrapped.
const i128 kLimit = i128(1) << 120;

i128 Pow10(int n) {
  i128 r = 1;
  while (n-- > 0) r *= 10;
  return r;
}

std::string ToString(i128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  std::string s;
  while (v != 0) {
    int d = static_cast<int>(v % 10);
    s += static_cast<char>('0' + (neg ? -d : d));
    v /= 10;
  }
  if (neg) s += '-';
  std::reverse(s.begin(), s.end());
  return s;
}

int64_t Clamp(i128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

void Quantity::Normalize() {
  if (mant_ == 0) {
    exp_ = 0;
    return;
  }
  while (mant_ % 10 == 0) {
    mant_ /= 10;
    ++exp_;
  }
  // Below nano the value is rounded away from zero, as the API server does.
  if (exp_ < -9) {
    i128 div = Pow10(-9 - exp_);
    i128 q = mant_ / div;
    if (mant_ % div != 0) q += mant_ > 0 ? 1 : -1;
    mant_ = q;
    exp_ = -9;
    Normalize();
  }
}

Result<Quantity> Quantity::Parse(std::string_view text) {
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  i128 mant = 0;
  int exp = 0;
  bool digits = false, dot = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      if (dot) return Status::Error(kFormatError);
      dot = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    digits = true;
    if (mant < kLimit) {
      mant = mant * 10 + (c - '0');
      if (dot) --exp;
    } else if (!dot) {
      ++exp;  // digits beyond the precision kept
    }
  }
  if (!digits) return Status::Error(kFormatError);
  std::string_view suffix = text.substr(i);
  Quantity q;
  int binary = 0;
  if (suffix.empty()) {
  } else if (suffix == "n") {
    exp -= 9;
  } else if (suffix == "u") {
    exp -= 6;
  } else if (suffix == "m") {
    exp -= 3;
  } else if (suffix == "k") {
    exp += 3;
  } else if (suffix == "M") {
    exp += 6;
  } else if (suffix == "G") {
    exp += 9;
  } else if (suffix == "T") {
    exp += 12;
  } else if (suffix == "P") {
    exp += 15;
  } else if (suffix == "E") {
    exp += 18;
  } else if (suffix.size() == 2 && suffix[1] == 'i') {
    const std::string_view kBin = "KMGTPE";
    size_t k = kBin.find(suffix[0]);
    if (k == std::string_view::npos) return Status::Error(kFormatError);
    binary = static_cast<int>(k) + 1;
    q.format_ = Format::kBinarySI;
  } else if (suffix[0] == 'e' || suffix[0] == 'E') {
    std::string_view e = suffix.substr(1);
    bool eneg = false;
    if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
      eneg = e[0] == '-';
      e.remove_prefix(1);
    }
    if (e.empty() || e.size() > 4) return Status::Error(kFormatError);
    int ev = 0;
    for (char c : e) {
      if (c < '0' || c > '9') return Status::Error(kFormatError);
      ev = ev * 10 + (c - '0');
    }
    exp += eneg ? -ev : ev;
    q.format_ = Format::kDecimalExponent;
  } else {
    return Status::Error(kFormatError);
  }
  for (int b = 0; b < binary; ++b) {
    if (mant > kLimit / 1024) return Status::Error("quantity is too large");
    mant *= 1024;
  }
  if (exp > 60) return Status::Error("quantity is too large");
  q.mant_ = neg ? -mant : mant;
  q.exp_ = exp;
  q.Normalize();
  return q;
}

Quantity Quantity::FromInt(int64_t v, Format f) {
  Quantity q;
  q.mant_ = v;
  q.format_ = f;
  q.Normalize();
  return q;
}

Quantity Quantity::FromMilli(int64_t milli, Format f) {
  Quantity q;
  q.mant_ = milli;
  q.exp_ = -3;
  q.format_ = f;
  q.Normalize();
  return q;
}

void Quantity::Add(const Quantity& other) {
  if (mant_ == 0) format_ = other.format_;
  int e = std::min(exp_, other.exp_);
  mant_ = mant_ * Pow10(exp_ - e) + other.mant_ * Pow10(other.exp_ - e);
  exp_ = e;
  Normalize();
}

int Quantity::Cmp(const Quantity& other) const {
  int e = std::min(exp_, other.exp_);
  i128 a = mant_ * Pow10(exp_ - e), b = other.mant_ * Pow10(other.exp_ - e);
  return a < b ? -1 : (a > b ? 1 : 0);
}

i128 Quantity::ScaledCeil(int exp) const {
  if (exp_ >= exp) return mant_ * Pow10(exp_ - exp);
  i128 div = Pow10(exp - exp_);
  i128 q = mant_ / div;
  if (mant_ % div != 0) q += mant_ > 0 ? 1 : -1;
  return q;
}

int64_t Quantity::Value() const { return Clamp(ScaledCeil(0)); }
int64_t Quantity::MilliValue() const { return Clamp(ScaledCeil(-3)); }

std::string Quantity::String() const {
  if (mant_ == 0) return "0";
  if (format_ == Format::kBinarySI && exp_ >= 0) {
    i128 v = mant_ * Pow10(exp_);
    if (v <= -1024 || v >= 1024) {
      static const char* const kSuffix[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
      int k = 0;
      while (k < 6 && v % 1024 == 0) {
        v /= 1024;
        ++k;
      }
      return ToString(v) + kSuffix[k];
    }
  }
  // Exponent a multiple of 3 with an integral mantissa.
  int e3 = exp_ >= 0 ? exp_ / 3 * 3 : -((-exp_ + 2) / 3 * 3);
  e3 = std::clamp(e3, -9, 18);
  i128 m = mant_ * Pow10(exp_ - e3);
  if (format_ == Format::kDecimalExponent) {
    return e3 == 0 ? ToString(m) : ToString(m) + "e" + std::to_string(e3);
  }
  static const char* const kSI[] = {"n", "u", "m", "", "k", "M", "G", "T", "P", "E"};
  return ToString(m) + kSI[(e3 + 9) / 3];
}

}  // namespace platform::kube
