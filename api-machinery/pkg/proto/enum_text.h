#ifndef API_MACHINERY_PKG_PROTO_ENUM_TEXT_H_
#define API_MACHINERY_PKG_PROTO_ENUM_TEXT_H_

// Text form of protobuf enum values as the wire protocol and the logs use it:
// the value's name, or its decimal number when the schema names no such
// value (enums are open, so unknown numbers do arrive).

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <string>

namespace api_machinery::pkg::proto {

// The name of `number` in `descriptor`, else its decimal digits.
inline std::string EnumText(const google::protobuf::EnumDescriptor* descriptor, int number) {
  if (descriptor != nullptr) {
    if (const auto* v = descriptor->FindValueByNumber(number)) return v->name();
  }
  return std::to_string(number);
}

// The text form of a generated enum value, e.g. EnumText(Phase::APPLIED).
template <typename E>
std::string EnumText(E value) {
  return EnumText(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace api_machinery::pkg::proto

#endif  // API_MACHINERY_PKG_PROTO_ENUM_TEXT_H_
