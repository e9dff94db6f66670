#include "platform/log/value.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/strings/demangle.h"

namespace platform::log_ {
namespace internal_value {

std::string_view DemangledName(const std::type_info& type) {
  static std::mutex mu;
  static std::map<const std::type_info*, std::string> names;
  std::lock_guard<std::mutex> lock(mu);
  auto it = names.find(&type);
  if (it != names.end()) return it->second;
  return names.emplace(&type, strings::Demangle(type.name())).first->second;
}

}  // namespace internal_value

const std::string& Value::text() const {
  static const std::string kEmpty;
  const auto* s = std::get_if<std::string>(&v_);
  return s ? *s : kEmpty;
}

std::string Value::ToString() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.17g", d);
      // The shortest text that reads back as the same number.
      for (int precision = 1; precision < 17; ++precision) {
        char shorter[32];
        std::snprintf(shorter, sizeof shorter, "%.*g", precision, d);
        if (std::strtod(shorter, nullptr) == d) return shorter;
      }
      return buf;
    }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Status& s) const { return s.ok() ? "<nil>" : s.message(); }
  };
  return std::visit(Visitor{}, v_);
}

}  // namespace platform::log_
