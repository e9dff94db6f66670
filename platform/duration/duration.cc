#include "platform/duration/duration.h"

#include <cstdint>
#include <limits>

namespace platform::duration {
namespace {

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ull * 1000000000},
    {"h", 3600ull * 1000000000},
};

Status Invalid(std::string_view text) {
  return Status::Error("time: invalid duration \"" + std::string(text) + "\"");
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Invalid(orig);

  constexpr uint64_t kMax = uint64_t{1} << 63;  // |min int64|
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(orig);
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && IsDigit(s[i])) {
      if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10 || v * 10 + (s[i] - '0') > kMax) {
        overflow = true;
      } else {
        v = v * 10 + (s[i] - '0');
      }
      ++i;
    }
    if (overflow) return Invalid(orig);
    bool pre = i > 0;
    // Fraction, kept as a value and a scale so that no precision is lost.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && IsDigit(s[i])) {
        if (f <= (std::numeric_limits<uint64_t>::max() - 9) / 10 && scale < 1e18) {
          f = f * 10 + (s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      post = i > start;
    }
    if (!pre && !post) return Invalid(orig);
    // Unit.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == i) return Status::Error("time: missing unit in duration \"" + std::string(orig) + "\"");
    std::string_view unit_name = s.substr(i, u - i);
    const Unit* unit = nullptr;
    for (const Unit& cand : kUnits) {
      if (cand.name == unit_name) unit = &cand;
    }
    if (unit == nullptr) {
      return Status::Error("time: unknown unit \"" + std::string(unit_name) + "\" in duration \"" +
                           std::string(orig) + "\"");
    }
    if (v > kMax / unit->nanos) return Invalid(orig);
    v *= unit->nanos;
    if (f > 0) {
      // Go adds the fraction as float64(f) * (unit / scale), truncated.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit->nanos) / scale));
      if (v > kMax) return Invalid(orig);
    }
    total += v;
    if (total > kMax) return Invalid(orig);
    s.remove_prefix(u);
  }
  if (neg) {
    return std::chrono::nanoseconds(total == kMax ? std::numeric_limits<int64_t>::min()
                                                  : -static_cast<int64_t>(total));
  }
  if (total > kMax - 1) return Invalid(orig);
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

namespace {

// Writes v/10^prec with its trailing fraction zeros dropped.
std::string FormatFrac(uint64_t& v, int prec) {
  std::string out;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) out.insert(out.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(out.begin(), '.');
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000) {
    if (u == 0) return "0s";
    int prec;
    std::string unit;
    if (u < 1000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac = FormatFrac(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac = FormatFrac(u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace platform::duration
