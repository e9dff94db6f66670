/*
 * Answers which abbreviation and UTC offset a time zone has at an instant, and turns second counts
 * into civil dates. Zone::Load reads a zone file and hands its bytes to FromData, which fills the
 * zone's types, transitions and footer rule. Lookup searches the transitions, and from the last
 * one on evaluates the footer through RuleLookup. Both ways of building a zone leave at least one
 * type and one transition, which Lookup and FirstType index without checking. The date functions
 * hold no state, and RuleLookup uses one of them to find the year its rules apply to.
 */
#include "platform/template/zone.h"

#include <fstream>

namespace platform::template_::internal_ {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Zone files are a few KiB; anything far larger is not one.
constexpr size_t kMaxZoneFile = 10 << 20;

// Big-endian reads over the zone file; a read past the end fails the reader.
class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  bool ok() const { return ok_; }
  // Failure sticks: after one short read each later call returns an empty view, so a parser can
  // make a run of reads and test ok() once at the end. The views point into the caller's bytes and
  // copy nothing.
  std::string_view Bytes(size_t n) {
    if (!ok_ || n > d_.size()) {
      ok_ = false;
      return {};
    }
    std::string_view out = d_.substr(0, n);
    d_.remove_prefix(n);
    return out;
  }
  // A failed read gives 0, since the loop then has no bytes to run over. The bytes 00 00 01 02
  // give 258.
  uint64_t Big(size_t n) {
    uint64_t v = 0;
    for (unsigned char c : Bytes(n)) v = v << 8 | c;
    return v;
  }
  std::string_view Rest() const { return d_; }

 private:
  std::string_view d_;
  bool ok_ = true;
};

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to January 1 of `year`.
int64_t DaysBeforeYear(int64_t year) {
  int64_t y = year - 1;
  // C++ division truncates toward zero, so the quotient is lowered by one when the signs differ
  // and a remainder is left. For 2000 the sum is 10950 + (499 - 19 + 4) - 477 = 10957 days.
  auto floor_div = [](int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); };
  return 365 * (year - 1970) + floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400) -
         (1969 / 4 - 1969 / 100 + 1969 / 400);
}

// The parsers of the footer's POSIX TZ rule; each consumes what it reads.
bool RuleNum(std::string_view& s, int min, int max, int& num) {
  num = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    num = num * 10 + (s[i] - '0');
    // Testing at each digit keeps `num` from overflowing however many digits follow. On failure
    // `s` is left unconsumed.
    if (num > max) return false;
  }
  if (i == 0 || num < min) return false;
  s.remove_prefix(i);
  return true;
}

bool RuleName(std::string_view& s, std::string& name) {
  if (s.empty()) return false;
  // A bare name ends at a digit, comma or sign and needs three characters. One in angle brackets
  // may hold digits and signs: "<+03>-3" gives "+03" and leaves "-3".
  if (s[0] != '<') {
    size_t i = 0;
    while (i < s.size() && !(s[i] >= '0' && s[i] <= '9') && s[i] != ',' && s[i] != '-' &&
           s[i] != '+') {
      ++i;
    }
    if (i < 3) return false;
    name = std::string(s.substr(0, i));
    s.remove_prefix(i);
    return true;
  }
  size_t close = s.find('>');
  if (close == std::string_view::npos) return false;
  name = std::string(s.substr(1, close - 1));
  s.remove_prefix(close + 1);
  return true;
}

bool RuleOffset(std::string_view& s, int& offset) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int hours = 0, mins = 0, secs = 0;
  if (!RuleNum(s, 0, 24 * 7, hours)) return false;
  offset = hours * 3600;
  if (!s.empty() && s[0] == ':') {
    s.remove_prefix(1);
    if (!RuleNum(s, 0, 59, mins)) return false;
    offset += mins * 60;
    if (!s.empty() && s[0] == ':') {
      s.remove_prefix(1);
      if (!RuleNum(s, 0, 59, secs)) return false;
      offset += secs;
    }
  }
  // The sign covers the whole sum, so "-3:30" is -(10800 + 1800) = -12600. ParseRule reads a
  // rule's time of day here too, so that time may be negative or exceed 24 hours.
  if (neg) offset = -offset;
  return true;
}

struct Rule {
  enum Kind { kJulian, kDayOfYear, kMonthWeekDay } kind = kDayOfYear;
  int day = 0, week = 0, mon = 0;
  // Stays at 02:00 when the rule has no "/time" part.
  int time = 2 * 3600;
};

bool ParseRule(std::string_view& s, Rule& r) {
  if (s.empty()) return false;
  if (s[0] == 'J') {
    s.remove_prefix(1);
    r.kind = Rule::kJulian;
    if (!RuleNum(s, 1, 365, r.day)) return false;
  } else if (s[0] == 'M') {
    s.remove_prefix(1);
    r.kind = Rule::kMonthWeekDay;
    if (!RuleNum(s, 1, 12, r.mon) || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!RuleNum(s, 1, 5, r.week) || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!RuleNum(s, 0, 6, r.day)) return false;
  } else {
    r.kind = Rule::kDayOfYear;
    if (!RuleNum(s, 0, 365, r.day)) return false;
  }
  if (s.empty() || s[0] != '/') return true;
  s.remove_prefix(1);
  return RuleOffset(s, r.time);
}

// Seconds from the start of `year` (UTC) at which the rule takes effect,
// the local time of the rule read with the offset `off`.
int64_t RuleTime(int64_t year, const Rule& r, int off) {
  int64_t s = 0;
  switch (r.kind) {
    case Rule::kJulian:
      s = static_cast<int64_t>(r.day - 1) * kSecondsPerDay;
      // This numbering leaves out February 29, so day 60 is March 1 in every year and a leap year
      // needs one more day from there on.
      if (IsLeap(year) && r.day >= 60) s += kSecondsPerDay;
      break;
    case Rule::kDayOfYear:
      s = static_cast<int64_t>(r.day) * kSecondsPerDay;
      break;
    case Rule::kMonthWeekDay: {
      // Zeller's congruence gives the weekday of the month's first day.
      int64_t m1 = (r.mon + 9) % 12 + 1;
      int64_t yy0 = r.mon <= 2 ? year - 1 : year;
      int64_t yy1 = yy0 / 100, yy2 = yy0 % 100;
      // For M3.2.0 in 2024, m1 is 1, yy1 is 20 and yy2 is 24, so the sum is 2 + 1 + 24 + 6 + 5 -
      // 40 = -2, which becomes 5, a Friday. The first Sunday is then d = 0 - 5 + 7 = 2, counted
      // from 0, and the second is d = 9, March 10.
      int64_t dow = ((26 * m1 - 2) / 10 + 1 + yy2 + yy2 / 4 + yy1 / 4 - 2 * yy1) % 7;
      if (dow < 0) dow += 7;
      int64_t d = r.day - dow;
      if (d < 0) d += 7;
      for (int i = 1; i < r.week; ++i) {
        // `d` counts from 0, so reaching DaysIn would leave the month. Week 5 thus means the last
        // such weekday, even in a month with only four.
        if (d + 7 >= DaysIn(r.mon, year)) break;
        d += 7;
      }
      static const int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
      d += kBefore[r.mon - 1];
      if (IsLeap(year) && r.mon > 2) ++d;
      s = d * kSecondsPerDay;
      break;
    }
  }
  return s + r.time - off;
}

// The zone at `sec` by the POSIX TZ rule `s`; false when the rule is
// malformed.
bool RuleLookup(std::string_view s, int64_t sec, Zone::Local& out) {
  std::string std_name, dst_name;
  int std_offset = 0, dst_offset = 0;
  if (!RuleName(s, std_name) || !RuleOffset(s, std_offset)) return false;
  // The rule's offsets are west of UTC.
  std_offset = -std_offset;
  if (s.empty() || s[0] == ',') {
    out = {std_name, std_offset};
    return true;
  }
  if (!RuleName(s, dst_name)) return false;
  if (s.empty() || s[0] == ',') {
    // Summer time without an offset of its own is one hour ahead of standard time.
    dst_offset = std_offset + 3600;
  } else {
    if (!RuleOffset(s, dst_offset)) return false;
    dst_offset = -dst_offset;
  }
  if (s.empty()) s = ",M3.2.0,M11.1.0";
  if (s[0] != ',' && s[0] != ';') return false;
  s.remove_prefix(1);
  Rule start_rule, end_rule;
  if (!ParseRule(s, start_rule) || s.empty() || s[0] != ',') return false;
  s.remove_prefix(1);
  // Text left over after the second rule makes the whole footer malformed, and Lookup then keeps
  // the last transition's type.
  if (!ParseRule(s, end_rule) || !s.empty()) return false;

  Civil c = CivilFromSeconds(sec);
  int64_t ysec = static_cast<int64_t>(c.yday - 1) * kSecondsPerDay + sec % kSecondsPerDay;
  // Each rule is read in the local time in force just before it. With offsets of -18000 and
  // -14400, a start at 02:00 falls at 07:00 UTC and an end at 02:00 at 06:00 UTC.
  int64_t start = RuleTime(c.year, start_rule, std_offset);
  int64_t end = RuleTime(c.year, end_rule, dst_offset);
  if (end < start) {
    // Southern hemisphere: the year starts in summer time.
    std::swap(start, end);
    std::swap(std_name, dst_name);
    std::swap(std_offset, dst_offset);
  }
  // The start belongs to the period and the end does not. After a swap the std_ variables hold
  // summer time, which then covers both ends of the year.
  if (ysec < start || ysec >= end) {
    out = {std_name, std_offset};
  } else {
    out = {dst_name, dst_offset};
  }
  return true;
}

// The civil date of `days` counted from 1970-01-01, `rem` seconds into it.
Civil CivilFromDays(int64_t days, int64_t rem) {
  Civil c{};
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  // Day 0 was a Thursday, hence the 4. The second modulo brings days before 1970 into 0 to 6.
  c.weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);
  // Days to a civil date, with years starting on March 1.
  int64_t z = days + 719468;
  // An era is 400 years, or 146097 days; subtracting 146096 first makes the division round down
  // for negative `z`. Starting years in March puts the leap day last, so month lengths follow one
  // formula. Day 0 gives era 4, yoe 369, doy 306 and mp 10, which is January 1, 1970.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year that began before them.
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  c.yday = static_cast<int>(days - DaysBeforeYear(c.year) + 1);
  return c;
}

}  // namespace

Civil CivilFromSeconds(int64_t seconds) {
  int64_t days = seconds / kSecondsPerDay;
  int64_t rem = seconds % kSecondsPerDay;
  // Division truncates toward zero, so -1 first gives day 0 and remainder -1; this turns it into
  // day -1 at 23:59:59.
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  return CivilFromDays(days, rem);
}

Civil CivilFromShiftedSeconds(int64_t seconds, int offset) {
  // Seconds from March 1 of the year -292277022400 to 1970-01-01.
  constexpr uint64_t kUnixToAbsolute = 9223372028741760000ull;
  // Unsigned sums wrap where signed ones would be undefined. Widening the offset to int64 first
  // keeps its sign, so a negative offset still subtracts.
  const uint64_t abs = static_cast<uint64_t>(seconds) +
                       static_cast<uint64_t>(static_cast<int64_t>(offset)) + kUnixToAbsolute;
  // The shift is a whole number of days, so it comes off the day count without touching the time
  // of day.
  const auto days = static_cast<int64_t>(abs / kSecondsPerDay) -
                    static_cast<int64_t>(kUnixToAbsolute / kSecondsPerDay);
  return CivilFromDays(days, static_cast<int64_t>(abs % kSecondsPerDay));
}

Zone Zone::UTC() {
  Zone z;
  z.types_.push_back({0, false, "UTC"});
  z.transitions_.push_back({INT64_MIN, 0});
  return z;
}

std::optional<Zone> Zone::Load(std::string_view name, size_t* bytes_read) {
  if (name.empty() || name == "UTC") return UTC();
  // "localtime" links to the host's own zone, which templates do not see.
  if (name[0] == '/' || name[0] == '\\' || name.find("..") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || name == "localtime") {
    return std::nullopt;
  }
  std::ifstream f("/usr/share/zoneinfo/" + std::string(name), std::ios::binary);
  if (!f) return std::nullopt;
  std::string data;
  char buf[4096];
  // The last, short block fails the read but still has a count, so both are tested. `*bytes_read`
  // is set after each block, even if the size limit then refuses the file, and is left untouched
  // when nothing is read.
  while (f.read(buf, sizeof(buf)) || f.gcount() > 0) {
    data.append(buf, static_cast<size_t>(f.gcount()));
    if (bytes_read != nullptr) *bytes_read = data.size();
    if (data.size() > kMaxZoneFile) return std::nullopt;
  }
  // A directory opens but reads nothing.
  if (f.bad()) return std::nullopt;
  return FromData(data);
}

std::optional<Zone> Zone::FromData(std::string_view data) {
  Reader r(data);
  if (r.Bytes(4) != "TZif") return std::nullopt;
  std::string_view version = r.Bytes(1);
  r.Bytes(15);
  auto counts = [&r](uint64_t(&n)[6]) {
    for (uint64_t& v : n) v = r.Big(4);
  };
  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt.
  uint64_t n[6];
  counts(n);
  bool is64 = false;
  // ok() must be tested first, because `version` is empty after a failed read.
  if (r.ok() && version[0] >= '2') {
    // Version 2 and later repeat the data with 64-bit times: skip the first.
    r.Bytes(n[3] * 4 + n[3] + n[4] * 6 + n[5] + n[2] * 8 + n[1] + n[0]);
    if (r.Bytes(4) != "TZif") return std::nullopt;
    r.Bytes(16);
    counts(n);
    is64 = true;
  }
  if (!r.ok()) return std::nullopt;
  const size_t time_size = is64 ? 8 : 4;
  std::string_view tx_times = r.Bytes(n[3] * time_size);
  std::string_view tx_types = r.Bytes(n[3]);
  std::string_view types = r.Bytes(n[4] * 6);
  std::string_view abbrevs = r.Bytes(n[5]);
  // Leap seconds and indicators are not used, but must be passed over to reach the footer.
  r.Bytes(n[2] * (time_size + 4));
  r.Bytes(n[1]);
  r.Bytes(n[0]);
  if (!r.ok() || n[4] == 0) return std::nullopt;
  Zone z;
  for (uint64_t i = 0; i < n[4]; ++i) {
    Reader t(types.substr(i * 6, 6));
    Type type;
    // Narrowing to 32 bits before widening restores the sign: FFFFB9B0 becomes -18000.
    type.offset = static_cast<int32_t>(static_cast<uint32_t>(t.Big(4)));
    type.dst = t.Big(1) != 0;
    uint64_t at = t.Big(1);
    if (at >= abbrevs.size()) return std::nullopt;
    // Types may share one text: in "LMT\0EST\0" index 4 names "EST". A name with no NUL runs to
    // the end of the table.
    std::string_view name = abbrevs.substr(at);
    type.name = std::string(name.substr(0, name.find('\0')));
    z.types_.push_back(std::move(type));
  }
  for (uint64_t i = 0; i < n[3]; ++i) {
    Reader t(tx_times.substr(i * time_size, time_size));
    uint64_t raw = t.Big(time_size);
    int64_t when = is64 ? static_cast<int64_t>(raw)
                        : static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(raw)));
    uint8_t type = static_cast<uint8_t>(tx_types[i]);
    if (type >= z.types_.size()) return std::nullopt;
    z.transitions_.push_back({when, type});
  }
  // With no transitions, type 0 holds from the start of time, and a valid footer rule overrides it
  // for all instants.
  if (z.transitions_.empty()) z.transitions_.push_back({INT64_MIN, 0});
  if (is64) {
    std::string_view footer = r.Rest();
    // The rule stands between two newlines. An empty one stays as "\n\n", which RuleLookup refuses
    // because its name is under three characters.
    if (footer.size() > 2 && footer.front() == '\n' && footer.back() == '\n') {
      footer = footer.substr(1, footer.size() - 2);
    }
    z.extend_ = std::string(footer);
  }
  return z;
}

// The type of instants before the first transition: the first type when no
// transition uses it, else the standard-time type nearest before the first
// transition's, else the first standard-time type.
size_t Zone::FirstType() const {
  bool used = false;
  for (const auto& t : transitions_) used = used || t.type == 0;
  if (!used) return 0;
  if (types_[transitions_[0].type].dst) {
    for (size_t i = transitions_[0].type; i-- > 0;) {
      if (!types_[i].dst) return i;
    }
  }
  for (size_t i = 0; i < types_.size(); ++i) {
    if (!types_[i].dst) return i;
  }
  return 0;
}

Zone::Local Zone::Lookup(int64_t sec) const {
  if (sec < transitions_[0].when) {
    const Type& t = types_[FirstType()];
    return {t.name, t.offset};
  }
  size_t lo = 0, hi = transitions_.size();
  // Transition `lo` is at or before `sec`, and `hi` is later or the end. With transitions at 10,
  // 20 and 30, 25 moves lo to 1, then hi to 2, and stops at the one at 20. The search relies on
  // ascending times.
  while (hi - lo > 1) {
    size_t m = (lo + hi) / 2;
    if (sec < transitions_[m].when) {
      hi = m;
    } else {
      lo = m;
    }
  }
  const Type& t = types_[transitions_[lo].type];
  Local out{t.name, t.offset};
  if (lo == transitions_.size() - 1 && !extend_.empty()) {
    Local rule;
    if (RuleLookup(extend_, sec, rule)) return rule;
  }
  return out;
}

}  // namespace platform::template_::internal_
