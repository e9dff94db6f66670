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
//
// or, the same: PLATFORM_JSONFIELD_RECORD_JSON(Foo, kFooFields)

#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/jsonfield/fields.h"

namespace platform::jsonfield {

// How a field is written, named as a field's third argument; reading is
// the same for all but WriteOnly and a codec. Without one, a field is always
// written, at its value.
//
// Left out at its zero value: an empty text, list or map, 0, false or no
// value at all. Integers are written as 64-bit numbers.
struct OmitEmpty {};
inline constexpr OmitEmpty kOmitEmpty;
// Always written, as null at its zero value (see OmitEmpty).
struct NullWhenEmpty {};
inline constexpr NullWhenEmpty kNullWhenEmpty;
// Left out when its JSON value is null: raw JSON that is absent, an optional
// without a value. Any other value is written, {} and "" too.
struct OmitNull {};
inline constexpr OmitNull kOmitNull;
// Left out when its JSON value is null or {}: a nested record (a spec, a
// status) none of whose fields is written, raw JSON with nothing in it.
// Other values, [] and "" among them, are written.
struct OmitEmptyObject {};
inline constexpr OmitEmptyObject kOmitEmptyObject;
// Always written, at its value, and never read: reading leaves the zero
// value, whatever the JSON holds there (a part that only the other side
// fills in, which this side always writes empty).
struct WriteOnly {};
inline constexpr WriteOnly kWriteOnly;

// A codec, for a field whose JSON form is none of the above: any value `c`
// with
//   Json c.Write(const T& v)                    the field's JSON value, always written
//   void c.Read(const Json& in, const char* key, T& v)
//                                               reads the field `key` of the object `in`
// passed as the field's third argument. Read is given the whole object so
// that it chooses how an absent key and a failure's path read; it throws a
// FieldError on a wrongly typed value, as GetField does.
template <typename Codec, typename T>
concept FieldCodec = requires(const Codec& c, const T& v, T& out, const nlohmann::json& in) {
  { c.Write(v) } -> std::convertible_to<nlohmann::json>;
  c.Read(in, "", out);
};

// The codec of a value with a text form: a T with `std::string String()` and
// `static Result<T> Parse(std::string_view)`. It is written as its text and
// read back by parsing it; an absent, null or empty text leaves the zero
// value, and a text that does not parse is a FieldError naming the field
// with the parser's message.
struct TextForm {
  template <typename T>
  nlohmann::json Write(const T& v) const {
    return v.String();
  }
  template <typename T>
  void Read(const nlohmann::json& in, const char* key, T& v) const {
    std::string text;
    GetField(in, key, text);
    if (text.empty()) return;
    auto parsed = T::Parse(text);
    if (!parsed.ok()) throw FieldError(key, parsed.status().message());
    v = std::move(*parsed);
  }
};
inline constexpr TextForm kTextForm;

// The codec of a record written by its own to_json with the key `key` added
// as null where that leaves it out (Kubernetes writes an unset time of an
// object's metadata so); read as any record.
struct WithNullKey {
  const char* key;
  template <typename T>
  nlohmann::json Write(const T& v) const {
    nlohmann::json j = v;
    if (!j.contains(key)) j[key] = nullptr;
    return j;
  }
  template <typename T>
  void Read(const nlohmann::json& in, const char* field, T& v) const {
    GetField(in, field, v);
  }
};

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
  template <typename T>
  void operator()(const char* key, const T& v, OmitNull) const {
    if (nlohmann::json j = Value(v); !j.is_null()) out[key] = std::move(j);
  }
  template <typename T>
  void operator()(const char* key, const T& v, OmitEmptyObject) const {
    nlohmann::json j = Value(v);
    if (!j.is_null() && !(j.is_object() && j.empty())) out[key] = std::move(j);
  }
  template <typename T>
  void operator()(const char* key, const T& v, WriteOnly) const {
    out[key] = Value(v);
  }
  template <typename T, typename Codec>
  requires FieldCodec<Codec, T>
  void operator()(const char* key, const T& v, const Codec& codec) const {
    out[key] = codec.Write(v);
  }
};

// The table's `field` when reading: reads each field from `in`.
struct FieldReader {
  const nlohmann::json& in;
  template <typename T>
  void operator()(const char* key, T& v) const {
    GetField(in, key, v);
  }
  template <typename T, typename How>
  void operator()(const char* key, T& v, const How& how) const {
    if constexpr (std::is_same_v<How, WriteOnly>) {
      return;
    } else if constexpr (FieldCodec<How, T>) {
      how.Read(in, key, v);
    } else {
      GetField(in, key, v);
    }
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

// Defines to_json and from_json of the record `Type` by the table `table`;
// used in Type's namespace, where the JSON library looks for them.
#define PLATFORM_JSONFIELD_RECORD_JSON(Type, table)   \
  void to_json(nlohmann::json& j, const Type& v) {    \
    j = ::platform::jsonfield::WriteFields(table, v); \
  }                                                   \
  void from_json(const nlohmann::json& j, Type& v) {  \
    ::platform::jsonfield::ReadFields(table, j, v);   \
  }

#endif  // PLATFORM_JSONFIELD_FIELD_TABLE_H_
