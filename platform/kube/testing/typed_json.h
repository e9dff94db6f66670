#ifndef PLATFORM_KUBE_TESTING_TYPED_JSON_H_
#define PLATFORM_KUBE_TESTING_TYPED_JSON_H_

// A JSON value written so that two readings of one text compare equal only
// when they agree to the type of each number: the value's own == holds 0u,
// 0 and -0.0 equal.

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace platform::kube::testing {

// `v` with each number's type ("u", "i", "f") before it and each double's
// exact bits.
inline std::string TypedJSON(const nlohmann::json& v) {
  using nlohmann::json;
  switch (v.type()) {
    case json::value_t::number_unsigned:
      return "u" + std::to_string(v.get<uint64_t>());
    case json::value_t::number_integer:
      return "i" + std::to_string(v.get<int64_t>());
    case json::value_t::number_float: {
      char buf[64];
      std::snprintf(buf, sizeof(buf), "f%a", v.get<double>());
      return buf;
    }
    case json::value_t::array: {
      std::string out = "[";
      for (const auto& e : v) out += TypedJSON(e) + ",";
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "{";
      for (auto it = v.begin(); it != v.end(); ++it) {
        out += json(it.key()).dump() + ":" + TypedJSON(it.value()) + ",";
      }
      return out + "}";
    }
    default:
      return v.dump();
  }
}

}  // namespace platform::kube::testing

#endif  // PLATFORM_KUBE_TESTING_TYPED_JSON_H_
