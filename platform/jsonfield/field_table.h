#ifndef PLATFORM_JSONFIELD_FIELD_TABLE_H_
#define PLATFORM_JSONFIELD_FIELD_TABLE_H_

// A record's JSON form as one table of its fields: each key is named once,
// with its member and how it is written, and the same table both writes the
// record and reads it (under the rule of fields.h).
//
//   constexpr auto kFooFields = [](auto& field, auto& v) {
//     field("name", v.name);
//     field("items", v.items, kOmitEmpty);
//   };
//   void to_json(Json& j, const Foo& v) { j = WriteFields(kFooFields, v); }
//   void from_json(const Json& j, Foo& v) { ReadFields(kFooFields, j, v); }

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>

#include "platform/jsonfield/fields.h"

namespace platform::jsonfield {

// How a field is written, named as a field's third argument; reading is
// the same for all. Without one, a field is always written, at its value.
//
// Left out at its zero value: an empty text, list or map, 0, false or no
// value at all. Integers are written as 64-bit numbers.
struct OmitEmpty {};
inline constexpr OmitEmpty kOmitEmpty;
// Always written, as null at its zero value (see OmitEmpty).
struct NullWhenEmpty {};
inline constexpr NullWhenEmpty kNullWhenEmpty;

namespace internal_fields {

template <typename T>
bool IsZero(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return v.empty();
  }
}

// The JSON value of `v`; an optional without a value is null.
template <typename T>
nlohmann::json Value(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return v.has_value() ? nlohmann::json(*v) : nlohmann::json();
  } else {
    return v;
  }
}

// The table's `field` when writing: puts each field into `out`.
struct FieldWriter {
  nlohmann::json& out;
  template <typename T>
  void operator()(const char* key, const T& v) const {
    out[key] = Value(v);
  }
  template <typename T>
  void operator()(const char* key, const T& v, OmitEmpty) const {
    if (IsZero(v)) return;
    if constexpr (!std::is_same_v<T, bool> && (std::is_integral_v<T> || std::is_enum_v<T>)) {
      out[key] = static_cast<int64_t>(v);
    } else {
      out[key] = Value(v);
    }
  }
  template <typename T>
  void operator()(const char* key, const T& v, NullWhenEmpty) const {
    out[key] = IsZero(v) ? nlohmann::json() : Value(v);
  }
};

// The table's `field` when reading: reads each field from `in`.
struct FieldReader {
  const nlohmann::json& in;
  template <typename T, typename... How>
  void operator()(const char* key, T& v, How...) const {
    GetField(in, key, v);
  }
};

}  // namespace internal_fields

// The JSON object of `v` as the table `fields` writes it.
template <typename Table, typename T>
nlohmann::json WriteFields(const Table& fields, const T& v) {
  nlohmann::json out = nlohmann::json::object();
  internal_fields::FieldWriter writer{out};
  fields(writer, v);
  return out;
}

// Resets `v`, then reads each field of the table `fields` from `j` with
// GetField (a wrongly typed field throws its FieldError).
template <typename Table, typename T>
void ReadFields(const Table& fields, const nlohmann::json& j, T& v) {
  v = {};
  internal_fields::FieldReader reader{j};
  fields(reader, v);
}

}  // namespace platform::jsonfield

#endif  // PLATFORM_JSONFIELD_FIELD_TABLE_H_
