#ifndef PLATFORM_LOG_VALUE_H_
#define PLATFORM_LOG_VALUE_H_

// The value of one log field. Loggers take fields and key/value pairs of any
// common type; each becomes a Value that keeps the few forms the formatters
// distinguish (text, number, bool, error) and the name of the caller's type,
// which the key/value bridge quotes when a key is not a text.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>

#include "platform/duration/duration.h"
#include "platform/status/status.h"

namespace platform::log_ {

namespace internal_value {
// The demangled name of T, computed once per type.
std::string_view DemangledName(const std::type_info& type);

template <typename T>
concept Streamable = requires(std::ostream& os, const T& v) {
  os << v;
};

template <typename T>
constexpr std::string_view IntegerTypeName() {
  if constexpr (std::is_same_v<T, char>) return "int8";
  if constexpr (std::is_signed_v<T>) {
    if constexpr (std::is_same_v<T, int>) return "int";
    if constexpr (sizeof(T) == 1) return "int8";
    if constexpr (sizeof(T) == 2) return "int16";
    if constexpr (sizeof(T) == 4) return "int32";
    return "int64";
  } else {
    if constexpr (std::is_same_v<T, unsigned>) return "uint";
    if constexpr (sizeof(T) == 1) return "uint8";
    if constexpr (sizeof(T) == 2) return "uint16";
    if constexpr (sizeof(T) == 4) return "uint32";
    return "uint64";
  }
}
}  // namespace internal_value

class Value {
 public:
  // The forms a value is written in.
  using Storage =
      std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Status>;

  // A null value ("<nil>" in text, null in JSON).
  Value() : type_("nil") {}

  Value(bool v) : v_(v), type_("bool") {}  // NOLINT: implicit by design
  template <std::integral T>
  requires(!std::is_same_v<T, bool>) Value(T v)
      : type_(internal_value::IntegerTypeName<T>()) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(v);
    } else {
      v_ = static_cast<uint64_t>(v);
    }
  }
  template <std::floating_point T>
  Value(T v)
      : v_(static_cast<double>(v)), type_(sizeof(T) == 4 ? "float32" : "float64") {}  // NOLINT
  Value(const char* v) : v_(std::string(v ? v : "")), type_("string") {}              // NOLINT
  Value(std::string v) : v_(std::move(v)), type_("string") {}                         // NOLINT
  Value(std::string_view v) : v_(std::string(v)), type_("string") {}                  // NOLINT
  Value(const Status& v) : v_(v), type_("error") {}                                   // NOLINT
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT
      : v_(duration::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d))),
        type_("duration") {}
  // Any other type that can be printed is written as its printed text.
  template <typename T>
  requires(!std::is_convertible_v<const T&, std::string_view> && !std::is_arithmetic_v<T> &&
           !std::is_same_v<std::decay_t<T>, Status> && internal_value::Streamable<T>)
      Value(const T& v)
      : type_(internal_value::DemangledName(typeid(T))) {  // NOLINT
    std::ostringstream os;
    os << v;
    v_ = os.str();
  }

  const Storage& storage() const { return v_; }
  // The name of the caller's type ("string", "int", "error", ...).
  std::string_view type_name() const { return type_; }
  // True when the value was given as a text (the only valid key form).
  bool is_text() const { return type_ == "string"; }
  // The text of a text value ("" for other forms).
  const std::string& text() const;
  // The value in its plain text form (errors as their message).
  std::string ToString() const;

 private:
  Storage v_;
  std::string_view type_;
};

// A named field of a record.
struct Field {
  std::string key;
  Value value;
};

}  // namespace platform::log_

#endif  // PLATFORM_LOG_VALUE_H_
