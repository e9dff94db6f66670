/*
 * Converts between clock points and RFC 3339 text in UTC. Both formatters share one helper, and
 * without a fraction the time is cut to its second, not rounded. Parsing reads the fields at fixed
 * positions, then moves an index over the optional fraction and the zone, which must end the text;
 * a mismatch returns an error quoting the input.
 */
#include "platform/kube/time.h"

#include <cstdio>
#include <ctime>

namespace platform::kube {

namespace {

std::string Format(Time t, bool micro) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  int64_t secs = us / 1000000;
  int64_t frac = us % 1000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 us gives secs 0, frac
  // -1, which becomes secs -1, frac 999999.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (micro) {
    char f[16];
    std::snprintf(f, sizeof(f), ".%06lld", static_cast<long long>(frac));
    out += f;
  }
  return out + "Z";
}

// Reads exactly `n` digits. On failure it only clears *ok and never sets it, so one flag can cover
// several calls.
int Digits(const std::string& s, size_t pos, size_t n, bool* ok) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') {
      *ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::string FormatTime(Time t) { return Format(t, false); }
std::string FormatMicroTime(Time t) { return Format(t, true); }

Result<Time> ParseTime(const std::string& s) {
  auto bad = [&] { return Status::Error("parsing time \"" + s + "\" as RFC 3339: invalid"); };
  bool ok = true;
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':') {
    return bad();
  }
  std::tm tm{};
  tm.tm_year = Digits(s, 0, 4, &ok) - 1900;
  tm.tm_mon = Digits(s, 5, 2, &ok) - 1;
  tm.tm_mday = Digits(s, 8, 2, &ok);
  tm.tm_hour = Digits(s, 11, 2, &ok);
  tm.tm_min = Digits(s, 14, 2, &ok);
  tm.tm_sec = Digits(s, 17, 2, &ok);
  if (!ok || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60) {
    return bad();
  }
  size_t i = 19;
  int64_t micros = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // The first digit is worth 100000 us: ".5" gives 500000. After six digits the scale is 0, so
    // further digits are accepted but add nothing.
    int64_t scale = 100000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      micros += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int h = Digits(s, i + 1, 2, &ok), m = Digits(s, i + 4, 2, &ok);
    if (!ok || h > 23 || m > 59) return bad();
    // Seconds east of UTC, subtracted below: "+02:30" is 9000, so 02:30 local becomes 00:00Z.
    offset = (h * 60 + m) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  return Time(std::chrono::seconds(secs)) + std::chrono::microseconds(micros);
}

}  // namespace platform::kube
