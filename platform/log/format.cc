#include "platform/log/format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::log_ {
namespace {

// Writes `s` in double quotes with the escapes both layouts share; any other
// byte for which `escape(c, buf)` returns true is written as `buf`.
template <typename Escape>
void AppendQuoted(std::string& out, std::string_view s, Escape escape) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        char buf[8];
        if (escape(c, buf)) {
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
      }
    }
  }
  out.push_back('"');
}

void AppendJSONString(std::string& out, std::string_view s) {
  AppendQuoted(out, s, [](unsigned char c, char(&buf)[8]) {
    if (c >= 0x20) return false;
    std::snprintf(buf, sizeof buf, "\\u%04x", c);
    return true;
  });
}

void AppendJSONValue(std::string& out, const Value& v) {
  const auto& s = v.storage();
  if (std::holds_alternative<std::monostate>(s)) {
    out += "null";
  } else if (const bool* b = std::get_if<bool>(&s)) {
    out += *b ? "true" : "false";
  } else if (std::holds_alternative<int64_t>(s) || std::holds_alternative<uint64_t>(s)) {
    out += v.ToString();
  } else if (const double* d = std::get_if<double>(&s)) {
    // JSON has no form for these; keep the record valid.
    if (std::isfinite(*d)) {
      out += v.ToString();
    } else {
      AppendJSONString(out, v.ToString());
    }
  } else {
    AppendJSONString(out, v.ToString());
  }
}

// Text values are bare when they hold only characters that cannot be
// mistaken for layout.
bool NeedsQuoting(std::string_view s) {
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

void AppendTextValue(std::string& out, std::string_view s) {
  if (!NeedsQuoting(s)) {
    out += s;
    return;
  }
  AppendQuoted(out, s, [](unsigned char c, char(&buf)[8]) {
    if (c >= 0x20 && c != 0x7f) return false;
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    return true;
  });
}

bool IsReserved(std::string_view key) { return key == "time" || key == "level" || key == "msg"; }

}  // namespace

std::string FormatRFC3339(std::chrono::system_clock::time_point time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    std::snprintf(buf + n, sizeof buf - n, "Z");
  } else {
    char sign = offset < 0 ? '-' : '+';
    offset = offset < 0 ? -offset : offset;
    std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, offset / 3600,
                  (offset % 3600) / 60);
  }
  return buf;
}

std::string FormatRecord(Format format, std::chrono::system_clock::time_point time, Level level,
                         std::string_view msg, std::span<const Field> fields) {
  // Field order: by name, with clashing names moved aside.
  std::vector<std::pair<std::string, const Value*>> sorted;
  sorted.reserve(fields.size());
  for (const Field& f : fields) {
    sorted.emplace_back(IsReserved(f.key) ? "fields." + f.key : f.key, &f.value);
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::string when = FormatRFC3339(time);
  const std::string_view level_name = LevelName(level);

  std::string out;
  out.reserve(64 + msg.size() + fields.size() * 24);
  if (format == Format::kJSON) {
    Value time_value(when), level_value(level_name), msg_value(msg);
    // The three record keys join the fields in name order.
    std::pair<std::string, const Value*> fixed[] = {
        {"level", &level_value}, {"msg", &msg_value}, {"time", &time_value}};
    std::vector<std::pair<std::string, const Value*>> all;
    all.reserve(sorted.size() + 3);
    std::merge(sorted.begin(), sorted.end(), std::begin(fixed), std::end(fixed),
               std::back_inserter(all),
               [](const auto& a, const auto& b) { return a.first < b.first; });
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : all) {
      if (!first) out.push_back(',');
      first = false;
      AppendJSONString(out, key);
      out.push_back(':');
      AppendJSONValue(out, *value);
    }
    out += "}\n";
    return out;
  }
  out += "time=";
  AppendTextValue(out, when);
  out += " level=";
  out += level_name;
  out += " msg=";
  AppendTextValue(out, msg);
  for (const auto& [key, value] : sorted) {
    out.push_back(' ');
    out += key;
    out.push_back('=');
    AppendTextValue(out, value->ToString());
  }
  out.push_back('\n');
  return out;
}

}  // namespace platform::log_
