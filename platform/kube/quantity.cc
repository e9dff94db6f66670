#include "platform/kube/quantity.h"

#include <algorithm>
#include <limits>

namespace platform::kube {

namespace {

using Int128 = __int128;

constexpr char kFormatError[] =
    "quantities must match the regular expression "
    "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
constexpr char kSuffixError[] = "unable to parse quantity's suffix";
// Significant digits kept; the sum of two such mantissas still fits in 128 bits.
constexpr int kMaxDigits = 37;
// Zeros written at most after a suffixed mantissa.
constexpr int kMaxPadding = 64;
// Exponents beyond this many digits are refused rather than overflowing.
constexpr size_t kMaxExponentDigits = 9;
// The largest exponent such a text can carry.
constexpr int kMaxExponent = 999'999'999;

Int128 Pow10(int n) {
  Int128 r = 1;
  while (n-- > 0) r *= 10;
  return r;
}

Int128 Abs(Int128 v) { return v < 0 ? -v : v; }

int Digits(Int128 v) {
  v = Abs(v);
  int n = 0;
  while (v != 0) {
    v /= 10;
    ++n;
  }
  return n;
}

std::string ToString(Int128 v) {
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

int64_t Clamp(Int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// v / 10^n rounded away from zero; n may exceed what 128 bits hold.
Int128 DivCeil(Int128 v, int n) {
  if (n <= 0) return v;
  if (n > 38) return v == 0 ? 0 : (v > 0 ? 1 : -1);
  Int128 div = Pow10(n);
  Int128 q = v / div;
  if (v % div != 0) q += v > 0 ? 1 : -1;
  return q;
}

// Decimal digit strings (most significant first) for parsing, where the
// binary suffixes and the rounding must see every digit written.
void MulSmall(std::string& d, int m) {
  int carry = 0;
  for (size_t i = d.size(); i-- > 0;) {
    int v = (d[i] - '0') * m + carry;
    d[i] = static_cast<char>('0' + v % 10);
    carry = v / 10;
  }
  while (carry != 0) {
    d.insert(d.begin(), static_cast<char>('0' + carry % 10));
    carry /= 10;
  }
}

void Increment(std::string& d) {
  for (size_t i = d.size(); i-- > 0;) {
    if (d[i] != '9') {
      ++d[i];
      return;
    }
    d[i] = '0';
  }
  d.insert(d.begin(), '1');
}

// Drops the last n digits, rounding the magnitude up when any was non-zero.
void DropRoundingUp(std::string& d, size_t n) {
  n = std::min(n, d.size());
  bool sticky = std::any_of(d.end() - static_cast<std::ptrdiff_t>(n), d.end(),
                            [](char c) { return c != '0'; });
  d.resize(d.size() - n);
  // Not d = "0": GCC 12 misreads that assignment in release builds.
  if (d.empty()) d.assign(1, '0');
  if (sticky) Increment(d);
}

void StripLeadingZeros(std::string& d) {
  size_t z = d.find_first_not_of('0');
  d.erase(0, z == std::string::npos ? d.size() : z);
}

// Whether the text after the number has the shape letters, sign, digits.
bool SuffixShape(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && std::string_view("eEinumkKMGTP").find(s[i]) != std::string_view::npos) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i == s.size();
}

// Exponent and binary power of a suffix, false when unknown.
bool ParseSuffix(std::string_view suffix, int* exp, int* binary, Quantity::Format* format) {
  static const struct {
    const char* text;
    int exp;
  } kDecimal[] = {{"", 0},  {"n", -9}, {"u", -6}, {"m", -3}, {"k", 3},
                  {"M", 6}, {"G", 9},  {"T", 12}, {"P", 15}, {"E", 18}};
  for (const auto& s : kDecimal) {
    if (suffix == s.text) {
      *exp = s.exp;
      *format = Quantity::Format::kDecimalSI;
      return true;
    }
  }
  if (suffix.size() == 2 && suffix[1] == 'i') {
    size_t k = std::string_view("KMGTPE").find(suffix[0]);
    if (k == std::string_view::npos) return false;
    *binary = static_cast<int>(k) + 1;
    *format = Quantity::Format::kBinarySI;
    return true;
  }
  if (suffix[0] != 'e' && suffix[0] != 'E') return false;
  std::string_view e = suffix.substr(1);
  bool neg = false;
  if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
    neg = e[0] == '-';
    e.remove_prefix(1);
  }
  if (e.empty() || e.size() > kMaxExponentDigits) return false;
  int v = 0;
  for (char c : e) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *exp = neg ? -v : v;
  *format = Quantity::Format::kDecimalExponent;
  return true;
}

}  // namespace

void Quantity::Normalize() {
  if (mant_ == 0) {
    exp_ = 0;
    return;
  }
  // Below nano the value is rounded away from zero, as the API server does.
  if (exp_ < -9) {
    mant_ = DivCeil(mant_, -9 - exp_);
    exp_ = -9;
  }
  while (mant_ % 10 == 0) {
    mant_ /= 10;
    ++exp_;
  }
  if (int extra = Digits(mant_) - kMaxDigits; extra > 0) {
    mant_ = DivCeil(mant_, extra);
    exp_ += extra;
    Normalize();
  }
}

Result<Quantity> Quantity::Parse(std::string_view text) {
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  std::string digits;
  int frac = 0;
  bool dot = false, any = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      if (dot) return Status::Error(kFormatError);
      dot = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    any = true;
    if (digits.empty() && c == '0') {
      if (dot) ++frac;
      continue;
    }
    digits += c;
    if (dot) ++frac;
  }
  // At least one digit: a bare suffix, sign or dot is no quantity (the API
  // server's parser reads some of them as zero).
  if (!any) return Status::Error(kFormatError);
  Quantity q;
  int exp = 0, binary = 0;
  std::string_view suffix = text.substr(i);
  if (!SuffixShape(suffix)) return Status::Error(kFormatError);
  if (!ParseSuffix(suffix, &exp, &binary, &q.format_)) return Status::Error(kSuffixError);
  if (digits.empty()) return q;
  exp -= frac;
  for (int b = 0; b < binary; ++b) MulSmall(digits, 1024);
  if (exp < -9) {
    // Rounded up to whole nanos: asking for a little gets a little.
    DropRoundingUp(digits, static_cast<size_t>(-9 - exp));
    exp = -9;
  }
  while (digits.size() > 1 && digits.back() == '0') {
    digits.pop_back();
    ++exp;
  }
  if (digits.size() > static_cast<size_t>(kMaxDigits)) {
    size_t extra = digits.size() - kMaxDigits;
    DropRoundingUp(digits, extra);
    exp += static_cast<int>(extra);
  }
  StripLeadingZeros(digits);
  Int128 mant = 0;
  for (char c : digits) mant = mant * 10 + (c - '0');
  q.mant_ = neg ? -mant : mant;
  q.exp_ = exp;
  q.Normalize();
  // Digits and trailing zeros can push the exponent past what a text may
  // carry; such a value would print as text that reads back as no quantity.
  if (q.exp_ > kMaxExponent) return Status::Error(kSuffixError);
  if (q.format_ == Format::kBinarySI) {
    // Binary quantities stop at the largest 64-bit integer.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    if (q.Cmp(FromInt(kMax)) > 0) q = FromInt(kMax, Format::kBinarySI);
    if (q.Cmp(FromInt(-kMax)) < 0) q = FromInt(-kMax, Format::kBinarySI);
    // Below one the binary suffixes have nothing to say.
    if (q.exp_ < 0 && Digits(q.mant_) + q.exp_ <= 0) q.format_ = Format::kDecimalSI;
  }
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
  if (other.mant_ == 0) return;
  if (mant_ == 0) {
    mant_ = other.mant_;
    exp_ = other.exp_;
    return;
  }
  Int128 a = mant_, b = other.mant_;
  int ea = exp_, eb = other.exp_;
  if (ea < eb) {
    std::swap(a, b);
    std::swap(ea, eb);
  }
  // Align a (the larger exponent) downwards as far as its digits allow; the
  // rest of the gap costs b its lowest digits.
  int shift = std::min(ea - eb, kMaxDigits - Digits(a));
  a *= Pow10(shift);
  ea -= shift;
  b = DivCeil(b, ea - eb);
  mant_ = a + b;
  exp_ = ea;
  Normalize();
}

int Quantity::Cmp(const Quantity& other) const {
  auto sign = [](Int128 v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); };
  int sa = sign(mant_), sb = sign(other.mant_);
  if (sa != sb || sa == 0) return sa < sb ? -1 : (sa > sb ? 1 : 0);
  // Same sign: compare magnitudes by order first, so that alignment fits.
  long long oa = Digits(mant_) + static_cast<long long>(exp_);
  long long ob = Digits(other.mant_) + static_cast<long long>(other.exp_);
  int mag;
  if (oa != ob) {
    mag = oa < ob ? -1 : 1;
  } else {
    int e = std::min(exp_, other.exp_);
    Int128 a = Abs(mant_) * Pow10(exp_ - e), b = Abs(other.mant_) * Pow10(other.exp_ - e);
    mag = a < b ? -1 : (a > b ? 1 : 0);
  }
  return sa * mag;
}

Int128 Quantity::ScaledCeil(int exp) const {
  if (mant_ == 0) return 0;
  if (exp_ < exp) return DivCeil(mant_, exp - exp_);
  // Beyond 64 bits the result only needs to saturate.
  if (Digits(mant_) + static_cast<long long>(exp_ - exp) > 20) {
    return mant_ > 0 ? std::numeric_limits<Int128>::max() : std::numeric_limits<Int128>::min();
  }
  return mant_ * Pow10(exp_ - exp);
}

int64_t Quantity::Value() const { return Clamp(ScaledCeil(0)); }
int64_t Quantity::MilliValue() const { return Clamp(ScaledCeil(-3)); }

std::string Quantity::String() const {
  if (mant_ == 0) return "0";
  if (format_ == Format::kBinarySI && exp_ >= 0 && Digits(mant_) + exp_ <= 38) {
    Int128 v = mant_ * Pow10(exp_);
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
  // Exponent a multiple of 3 with an integral mantissa, written as digits
  // and zeros so that no size of exponent overflows.
  int e3 = exp_ >= 0 ? exp_ / 3 * 3 : -((-exp_ + 2) / 3 * 3);
  // Past the largest suffix the exponent form takes over once the zeros
  // would outnumber any real quantity's digits (a sum can reach 1e999999999).
  bool exponent = format_ == Format::kDecimalExponent || exp_ - 18 > kMaxPadding;
  if (!exponent) e3 = std::clamp(e3, -9, 18);
  std::string m = ToString(mant_) + std::string(static_cast<size_t>(exp_ - e3), '0');
  if (exponent) {
    return e3 == 0 ? m : m + "e" + std::to_string(e3);
  }
  static const char* const kSI[] = {"n", "u", "m", "", "k", "M", "G", "T", "P", "E"};
  return m + kSI[(e3 + 9) / 3];
}

}  // namespace platform::kube
