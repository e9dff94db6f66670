// Date and duration functions that need no clock: formatting a given
// instant (Unix seconds) in a named zone with a Go layout
// ("2006-01-02 15:04:05 MST"), and the texts of durations. The forms that
// read the clock or the local zone are not defined.

#include <chrono>
#include <string>

#include "platform/duration/duration.h"
#include "platform/template/funcs.h"
#include "platform/template/zone.h"

namespace platform::template_::internal_ {

namespace {

using P = Param;

// The layout elements.
enum class Std {
  kNone,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kUnderYearDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kPm,
  kTZ,
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTZ,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  kFracSecond0,
  kFracSecond9,
};

struct Chunk {
  size_t prefix;  // bytes of literal text before the element
  Std std;
  size_t length;   // bytes of the element
  int digits = 0;  // fractional-second digits
  char separator = '.';
};

bool Starts(std::string_view s, size_t i, std::string_view with) {
  return s.substr(i, with.size()) == with;
}

bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// The first layout element of `l`, and the literal text before it.
Chunk NextChunk(std::string_view l) {
  for (size_t i = 0; i < l.size(); ++i) {
    auto at = [&](Std std, size_t len) { return Chunk{i, std, len}; };
    switch (l[i]) {
      case 'J':
        if (Starts(l, i, "Jan")) {
          if (Starts(l, i, "January")) return at(Std::kLongMonth, 7);
          if (!(i + 3 < l.size() && l[i + 3] >= 'a' && l[i + 3] <= 'z')) return at(Std::kMonth, 3);
        }
        break;
      case 'M':
        if (Starts(l, i, "Mon")) {
          if (Starts(l, i, "Monday")) return at(Std::kLongWeekDay, 6);
          if (!(i + 3 < l.size() && l[i + 3] >= 'a' && l[i + 3] <= 'z')) {
            return at(Std::kWeekDay, 3);
          }
        }
        if (Starts(l, i, "MST")) return at(Std::kTZ, 3);
        break;
      case '0':
        if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
          static const Std kZero[] = {Std::kZeroMonth,  Std::kZeroDay,    Std::kZeroHour12,
                                      Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
          return at(kZero[l[i + 1] - '1'], 2);
        }
        if (Starts(l, i, "002")) return at(Std::kZeroYearDay, 3);
        break;
      case '1':
        if (Starts(l, i, "15")) return at(Std::kHour, 2);
        return at(Std::kNumMonth, 1);
      case '2':
        if (Starts(l, i, "2006")) return at(Std::kLongYear, 4);
        return at(Std::kDay, 1);
      case '_':
        if (Starts(l, i, "_2")) {
          // "_2006" is a literal "_" and the long year.
          if (Starts(l, i, "_2006")) return Chunk{i + 1, Std::kLongYear, 4};
          return at(Std::kUnderDay, 2);
        }
        if (Starts(l, i, "__2")) return at(Std::kUnderYearDay, 3);
        break;
      case '3':
        return at(Std::kHour12, 1);
      case '4':
        return at(Std::kMinute, 1);
      case '5':
        return at(Std::kSecond, 1);
      case 'P':
        if (Starts(l, i, "PM")) return at(Std::kPM, 2);
        break;
      case 'p':
        if (Starts(l, i, "pm")) return at(Std::kPm, 2);
        break;
      case '-':
        if (Starts(l, i, "-070000")) return at(Std::kNumSecondsTZ, 7);
        if (Starts(l, i, "-07:00:00")) return at(Std::kNumColonSecondsTZ, 9);
        if (Starts(l, i, "-0700")) return at(Std::kNumTZ, 5);
        if (Starts(l, i, "-07:00")) return at(Std::kNumColonTZ, 6);
        if (Starts(l, i, "-07")) return at(Std::kNumShortTZ, 3);
        break;
      case 'Z':
        if (Starts(l, i, "Z070000")) return at(Std::kISO8601SecondsTZ, 7);
        if (Starts(l, i, "Z07:00:00")) return at(Std::kISO8601ColonSecondsTZ, 9);
        if (Starts(l, i, "Z0700")) return at(Std::kISO8601TZ, 5);
        if (Starts(l, i, "Z07:00")) return at(Std::kISO8601ColonTZ, 6);
        if (Starts(l, i, "Z07")) return at(Std::kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        // A run of 0s or 9s not followed by another digit: fractional seconds.
        if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
          char ch = l[i + 1];
          size_t j = i + 1;
          while (j < l.size() && l[j] == ch) ++j;
          if (!IsDigitAt(l, j)) {
            Chunk c{i, ch == '0' ? Std::kFracSecond0 : Std::kFracSecond9, j - i};
            c.digits = static_cast<int>(j - i - 1);
            c.separator = l[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  return Chunk{l.size(), Std::kNone, 0};
}

void AppendInt(std::string& b, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    b += '-';
    u = 0 - u;
  }
  std::string digits = std::to_string(u);
  if (static_cast<int>(digits.size()) < width) b.append(width - digits.size(), '0');
  b += digits;
}

// `unix_seconds` in `zone` written with the Go layout `layout`.
std::string FormatTime(std::string_view layout, int64_t unix_seconds, const Zone& zone) {
  static const char* const kMonths[] = {"January",   "February", "March",    "April",
                                        "May",       "June",     "July",     "August",
                                        "September", "October",  "November", "December"};
  static const char* const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
  Zone::Local local = zone.Lookup(unix_seconds);
  const int offset = local.offset;
  const Civil c = CivilFromShiftedSeconds(unix_seconds, offset);
  std::string b;
  while (!layout.empty()) {
    Chunk ch = NextChunk(layout);
    b.append(layout.substr(0, ch.prefix));
    if (ch.std == Std::kNone) break;
    layout.remove_prefix(ch.prefix + ch.length);
    switch (ch.std) {
      case Std::kYear:
        AppendInt(b, (c.year < 0 ? -c.year : c.year) % 100, 2);
        break;
      case Std::kLongYear:
        AppendInt(b, c.year, 4);
        break;
      case Std::kMonth:
        b.append(kMonths[c.month - 1], 3);
        break;
      case Std::kLongMonth:
        b += kMonths[c.month - 1];
        break;
      case Std::kNumMonth:
        AppendInt(b, c.month, 0);
        break;
      case Std::kZeroMonth:
        AppendInt(b, c.month, 2);
        break;
      case Std::kWeekDay:
        b.append(kDays[c.weekday], 3);
        break;
      case Std::kLongWeekDay:
        b += kDays[c.weekday];
        break;
      case Std::kDay:
        AppendInt(b, c.day, 0);
        break;
      case Std::kUnderDay:
        if (c.day < 10) b += ' ';
        AppendInt(b, c.day, 0);
        break;
      case Std::kZeroDay:
        AppendInt(b, c.day, 2);
        break;
      case Std::kUnderYearDay:
        if (c.yday < 100) b += c.yday < 10 ? "  " : " ";
        AppendInt(b, c.yday, 0);
        break;
      case Std::kZeroYearDay:
        AppendInt(b, c.yday, 3);
        break;
      case Std::kHour:
        AppendInt(b, c.hour, 2);
        break;
      case Std::kHour12:
      case Std::kZeroHour12: {
        // Noon is 12PM, midnight 12AM.
        int h = c.hour % 12 == 0 ? 12 : c.hour % 12;
        AppendInt(b, h, ch.std == Std::kHour12 ? 0 : 2);
        break;
      }
      case Std::kMinute:
        AppendInt(b, c.minute, 0);
        break;
      case Std::kZeroMinute:
        AppendInt(b, c.minute, 2);
        break;
      case Std::kSecond:
        AppendInt(b, c.second, 0);
        break;
      case Std::kZeroSecond:
        AppendInt(b, c.second, 2);
        break;
      case Std::kPM:
        b += c.hour >= 12 ? "PM" : "AM";
        break;
      case Std::kPm:
        b += c.hour >= 12 ? "pm" : "am";
        break;
      case Std::kISO8601TZ:
      case Std::kISO8601SecondsTZ:
      case Std::kISO8601ShortTZ:
      case Std::kISO8601ColonTZ:
      case Std::kISO8601ColonSecondsTZ:
      case Std::kNumTZ:
      case Std::kNumSecondsTZ:
      case Std::kNumShortTZ:
      case Std::kNumColonTZ:
      case Std::kNumColonSecondsTZ: {
        const Std s = ch.std;
        const bool iso = s == Std::kISO8601TZ || s == Std::kISO8601SecondsTZ ||
                         s == Std::kISO8601ShortTZ || s == Std::kISO8601ColonTZ ||
                         s == Std::kISO8601ColonSecondsTZ;
        if (iso && offset == 0) {
          b += 'Z';
          break;
        }
        int zone_min = offset / 60;
        int abs_offset = offset;
        if (zone_min < 0) {
          b += '-';
          zone_min = -zone_min;
          abs_offset = -abs_offset;
        } else {
          b += '+';
        }
        AppendInt(b, zone_min / 60, 2);
        const bool colon = s == Std::kISO8601ColonTZ || s == Std::kNumColonTZ ||
                           s == Std::kISO8601ColonSecondsTZ || s == Std::kNumColonSecondsTZ;
        if (colon) b += ':';
        if (s != Std::kNumShortTZ && s != Std::kISO8601ShortTZ) AppendInt(b, zone_min % 60, 2);
        if (s == Std::kISO8601SecondsTZ || s == Std::kNumSecondsTZ ||
            s == Std::kNumColonSecondsTZ || s == Std::kISO8601ColonSecondsTZ) {
          if (s == Std::kNumColonSecondsTZ || s == Std::kISO8601ColonSecondsTZ) b += ':';
          AppendInt(b, abs_offset % 60, 2);
        }
        break;
      }
      case Std::kTZ:
        if (!local.name.empty()) {
          b += local.name;
        } else {
          // No abbreviation: the offset as -0700.
          int zone_min = offset / 60;
          b += zone_min < 0 ? '-' : '+';
          if (zone_min < 0) zone_min = -zone_min;
          AppendInt(b, zone_min / 60, 2);
          AppendInt(b, zone_min % 60, 2);
        }
        break;
      case Std::kFracSecond0:
        // Whole seconds: the zeros; the trimmed form writes nothing.
        if (ch.digits > 0) {
          b += ch.separator;
          b.append(std::min(ch.digits, 9), '0');
        }
        break;
      default:
        break;
    }
  }
  return b;
}

// dateInZone and its forms: the instant is Unix seconds as an int or int64
// (any other value is an error, where the library would take the current
// time); a zone that cannot be loaded is UTC.
Result<Value> DateInZone(Call& c, const std::string& layout, const Value& date,
                         const std::string& zone_name) {
  if (date.kind() != Value::Kind::kInt && date.kind() != Value::Kind::kInt64) {
    return Status::Error("the date must be Unix seconds (int or int64), not " + date.TypeName());
  }
  size_t read = 0;
  std::optional<Zone> zone = Zone::Load(zone_name, &read);
  Status st = c.Charge(read);
  if (!st.ok()) return st;
  // A few times the layout at most: each element writes a name or digits.
  std::string out = FormatTime(layout, date.int_value(), zone ? *zone : Zone::UTC());
  st = c.Reserve(out.size());
  if (!st.ok()) return st;
  return Value::String(std::move(out));
}

}  // namespace

void AddDateFuncs(FuncMap& m) {
  for (const char* name : {"dateInZone", "date_in_zone"}) {
    Def(m, name, {P::kString, P::kAny, P::kString},
        [](Call& c) { return DateInZone(c, c.args[0].str(), c.args[1], c.args[2].str()); });
  }
  Def(m, "htmlDateInZone", {P::kAny, P::kString},
      [](Call& c) { return DateInZone(c, "2006-01-02", c.args[0], c.args[1].str()); });
  // Seconds (an int64, or a text of one) as a duration text: "1h1m5s".
  Def(m, "duration", {P::kAny}, [](Call& c) -> Result<Value> {
    const Value& v = c.args[0];
    int64_t n = 0;
    if (v.kind() == Value::Kind::kInt64) {
      n = v.int_value();
    } else if (v.kind() == Value::Kind::kString) {
      // Out of range saturates, anything else is 0.
      const std::string& s = v.str();
      size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
      bool neg = i == 1 && s[0] == '-';
      uint64_t mag = 0;
      bool digits = i < s.size(), over = false;
      for (size_t k = i; k < s.size() && digits; ++k) {
        if (s[k] < '0' || s[k] > '9') {
          digits = false;
        } else if (mag > (UINT64_MAX - (s[k] - '0')) / 10) {
          // Go stops at the first digit that overflows.
          over = true;
          break;
        } else {
          mag = mag * 10 + (s[k] - '0');
        }
      }
      const uint64_t limit = neg ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
      if (digits || over) {
        if (over || mag > limit) mag = limit;
        n = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
      }
    }
    // Nanoseconds wrap as Go's Duration arithmetic does.
    int64_t ns = static_cast<int64_t>(static_cast<uint64_t>(n) * 1000000000ull);
    return Value::String(platform::duration::FormatDuration(std::chrono::nanoseconds(ns)));
  });
  // A duration (nanoseconds as an int64, or a duration text) in its largest
  // whole unit: "2h", "3mo", "1y"; the sign is dropped.
  Def(m, "durationRound", {P::kAny}, [](Call& c) -> Result<Value> {
    const Value& v = c.args[0];
    int64_t d = 0;
    if (v.kind() == Value::Kind::kInt64) {
      d = v.int_value();
    } else if (v.kind() == Value::Kind::kString) {
      auto parsed = platform::duration::ParseDuration(v.str());
      if (parsed.ok()) d = parsed->count();
    }
    uint64_t u = static_cast<uint64_t>(d);
    if (d < 0) u = 0 - u;
    constexpr uint64_t kSecond = 1000000000ull, kMinute = 60 * kSecond, kHour = 60 * kMinute,
                       kDay = 24 * kHour, kMonth = 30 * kDay, kYear = 365 * kDay;
    static const struct {
      uint64_t unit;
      const char* name;
    } kUnits[] = {{kYear, "y"}, {kMonth, "mo"}, {kDay, "d"},
                  {kHour, "h"}, {kMinute, "m"}, {kSecond, "s"}};
    for (const auto& unit : kUnits) {
      if (u > unit.unit) return Value::String(std::to_string(u / unit.unit) + unit.name);
    }
    return Value::String("0s");
  });
}

}  // namespace platform::template_::internal_
