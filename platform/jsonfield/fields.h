#ifndef PLATFORM_JSONFIELD_FIELDS_H_
#define PLATFORM_JSONFIELD_FIELDS_H_

// The one decoding rule for API types: a `from_json` reads each field with
// GetField. An absent field and an explicit null both leave the member at its
// zero value (Go clients write null for empty lists and maps); a value of the
// wrong type throws a FieldError whose message names the field's path
// ("spec.extensions[1].name: expected string, got number"). The throw stays
// inside decoding: callers decode with DecodeAs, which returns that error as
// a value (the typed objects' FromJSON is built on it).
//
//   void from_json(const Json& j, FooSpec& v) {
//     v = {};
//     platform::jsonfield::GetField(j, "name", v.name);
//     platform::jsonfield::GetField(j, "items", v.items);  // vector, map, optional
//   }
//
//   Result<FooSpec> spec = platform::jsonfield::DecodeAs<FooSpec>(j);

#include <cstdint>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/status/status.h"

namespace platform::jsonfield {

// A field that cannot be decoded; what() is "<path>: <reason>".
class FieldError : public std::runtime_error {
 public:
  FieldError(std::string path, std::string reason)
      : std::runtime_error(path.empty() ? reason : path + ": " + reason),
        path_(std::move(path)),
        reason_(std::move(reason)) {}
  // The dotted path of the field, with list indexes ("a.b[2].c").
  const std::string& path() const { return path_; }
  // Why it failed, without the path.
  const std::string& reason() const { return reason_; }

 private:
  std::string path_;
  std::string reason_;
};

namespace internal_fields {

inline std::string Join(std::string_view outer, const std::string& inner) {
  if (inner.empty()) return std::string(outer);
  if (inner.front() == '[') return std::string(outer) + inner;
  return std::string(outer) + "." + inner;
}

inline const char* TypeText(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "list";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::binary:
      return "binary";
    case nlohmann::json::value_t::discarded:
      return "nothing";
    default:
      return "number";
  }
}

[[noreturn]] inline void Expected(const char* want, const nlohmann::json& got) {
  throw FieldError("", std::string("expected ") + want + ", got " + TypeText(got));
}

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Runs `decode`, prefixing the path of any failure with `where`.
template <typename F>
void At(std::string_view where, F&& decode) {
  try {
    decode();
  } catch (const FieldError& e) {
    throw FieldError(Join(where, e.path()), e.reason());
  } catch (const nlohmann::json::exception& e) {
    // A record's own from_json that reads without GetField.
    std::string what = e.what();
    if (auto end = what.find("] "); what.rfind("[json.exception", 0) == 0 && end != what.npos)
      what = what.substr(end + 2);
    throw FieldError(std::string(where), what);
  }
}

}  // namespace internal_fields

// Decodes `j` into `out` under the rule above; null leaves `out` unchanged.
template <typename T>
void Decode(const nlohmann::json& j, T& out) {
  using internal_fields::Expected;
  if (j.is_null()) return;
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = j;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) Expected("string", j);
    out = j.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) Expected("bool", j);
    out = j.get<bool>();
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    // A whole number written as a float (3.0) still counts as an integer.
    if (j.is_number_float()) {
      double d = j.get<double>();
      if (d != static_cast<double>(static_cast<int64_t>(d))) Expected("integer", j);
      out = static_cast<T>(static_cast<int64_t>(d));
      return;
    }
    if (!j.is_number_integer()) Expected("integer", j);
    out = static_cast<T>(j.get<int64_t>());
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) Expected("number", j);
    out = j.get<T>();
  } else if constexpr (internal_fields::IsOptional<T>::value) {
    typename T::value_type v{};
    Decode(j, v);
    out = std::move(v);
  } else if constexpr (internal_fields::IsVector<T>::value) {
    if (!j.is_array()) Expected("list", j);
    T list;
    list.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      typename T::value_type v{};
      // Appended piece by piece: GCC 12 misreads "[" + temporary in
      // release builds (-Wrestrict).
      std::string where(1, '[');
      where += std::to_string(i);
      where += ']';
      internal_fields::At(where, [&] { Decode(j[i], v); });
      list.push_back(std::move(v));
    }
    out = std::move(list);
  } else if constexpr (internal_fields::IsStringMap<T>::value) {
    if (!j.is_object()) Expected("object", j);
    T map;
    // Named members, not a structured binding: clang 14 (the fuzz build)
    // cannot capture bindings in the lambda below.
    for (const auto& item : j.items()) {
      const std::string& key = item.key();
      const auto& value = item.value();
      typename T::mapped_type v{};
      internal_fields::At(key, [&] { Decode(value, v); });
      map.emplace(key, std::move(v));
    }
    out = std::move(map);
  } else {
    // A record with a from_json of its own.
    if (!j.is_object()) Expected("object", j);
    out = j.get<T>();
  }
}

// Reads the field `key` of the object `j` into `out`: absent or null leaves
// `out` as it is; a wrongly typed value throws a FieldError naming `key`.
// A `j` that is not an object is itself wrongly typed.
template <typename T>
void GetField(const nlohmann::json& j, std::string_view key, T& out) {
  if (!j.is_object()) internal_fields::Expected("object", j);
  auto it = j.find(key);
  if (it == j.end()) return;
  internal_fields::At(key, [&] { Decode(*it, out); });
}

// Reads the outer shape of a Kubernetes object, "metadata", "spec" and
// "status", into the given members, each reset first.
template <typename Metadata, typename Spec, typename Status>
void GetObjectFields(const nlohmann::json& j, Metadata& metadata, Spec& spec, Status& status) {
  metadata = {};
  spec = {};
  status = {};
  GetField(j, "metadata", metadata);
  GetField(j, "spec", spec);
  GetField(j, "status", status);
}

// The raw value of the field `key` (null when absent); `j` must be an object.
inline nlohmann::json RawField(const nlohmann::json& j, std::string_view key) {
  nlohmann::json out;
  GetField(j, key, out);
  return out;
}

// The one decoding entry for callers: `j` decoded as a T under the rule
// above (null is T's zero value), or the error that names the wrongly typed
// field ("items[1].count: expected integer, got string"). What a decoder
// throws (FieldError, the JSON library's own errors of a record read without
// GetField, any other std::exception of a from_json) comes back as the error
// with its text; nothing it throws leaves this call.
template <typename T>
Result<T> DecodeAs(const nlohmann::json& j) {
  T out{};
  try {
    Decode(j, out);
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
  return out;
}

}  // namespace platform::jsonfield

#endif  // PLATFORM_JSONFIELD_FIELDS_H_
