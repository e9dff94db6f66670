#ifndef PROTOC_GEN_VALIDATE_VALIDATE_ERRORS_H_
#define PROTOC_GEN_VALIDATE_VALIDATE_ERRORS_H_

// The error values of generated validators. A failed rule is a
// platform::Status whose detail is a ValidationError; ValidateAll returns a
// Status whose detail is a MultiError listing every failure. The cause of a
// failure (a nested message's error, or a family rule's check error) is both
// the detail's Cause() and the Status's cause(), so errors can be walked down
// to the innermost failure.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status/status.h"

namespace protoc_gen_validate::validate {

// One failed rule of the validator of one message.
class ValidationError final : public platform::ErrorDetail {
 public:
  ValidationError(std::string message_name, std::string field, std::string reason,
                  platform::Status cause, bool key);

  // The failing field in CamelCase, with "[index]" or "[key]" for an item.
  const std::string& Field() const { return field_; }
  // What the rule demands.
  const std::string& Reason() const { return reason_; }
  // The underlying error, OK when there is none.
  const platform::Status& Cause() const { return cause_; }
  // True when the failure concerns a map key rather than a value.
  bool Key() const { return key_; }
  // The message's C++ class name, e.g. "Meta" or "Outer_Inner".
  const std::string& MessageName() const { return message_name_; }
  // The error type's name: the message name followed by "ValidationError".
  std::string ErrorName() const { return message_name_ + "ValidationError"; }
  // "invalid " [key for ] Message "." Field ": " Reason [" | caused by: " cause].
  std::string Error() const;

 private:
  std::string message_name_;
  std::string field_;
  std::string reason_;
  platform::Status cause_;
  bool key_;
};

// Every failure that one ValidateAll run found, in check order.
class MultiError final : public platform::ErrorDetail {
 public:
  MultiError(std::string message_name, std::vector<platform::Status> errors);

  // The failures, each carrying a ValidationError of the message.
  const std::vector<platform::Status>& AllErrors() const { return errors_; }
  // The message name followed by "MultiError".
  std::string ErrorName() const { return message_name_ + "MultiError"; }
  const std::string& MessageName() const { return message_name_; }
  // The failures' texts joined by "; ".
  std::string Error() const;

 private:
  std::string message_name_;
  std::vector<platform::Status> errors_;
};

// The error value of one failed rule (text as ValidationError::Error).
platform::Status MakeValidationError(std::string message_name, std::string field,
                                     std::string reason, platform::Status cause = {},
                                     bool key = false);

// The error value holding `errors` (text as MultiError::Error).
platform::Status MakeMultiError(std::string message_name, std::vector<platform::Status> errors);

// The reason of a nested message's failure.
inline constexpr std::string_view kEmbeddedReason = "embedded message failed validation";

// "Name[index]", the field of an item of a repeated field.
std::string IndexedField(std::string_view name, std::size_t index);
// "Name[key]", the field of a value of a map field.
std::string KeyedField(std::string_view name, std::string_view key);

// The state of one validator run: in first-error mode the first failure
// ends the run; in all-errors mode failures are collected.
class Collector {
 public:
  Collector(std::string_view message_name, bool all) : message_name_(message_name), all_(all) {}

  // Records a failure; true when the validator must return Result() now.
  bool Fail(std::string field, std::string_view reason, platform::Status cause = {});
  // OK, the first failure (first-error mode) or the multi-error (all-errors mode).
  platform::Status Result() const;

 private:
  std::string_view message_name_;
  bool all_;
  std::vector<platform::Status> errors_;
};

}  // namespace protoc_gen_validate::validate

#endif  // PROTOC_GEN_VALIDATE_VALIDATE_ERRORS_H_
