/*
 * Turns failed rules into platform::Status values whose text is rendered from the typed detail
 * they carry, so the message and the detail agree. A generated validator reports through
 * Collector, which builds one ValidationError status per failure and at the end hands back
 * nothing, the first failure or a MultiError around them all. Causes are kept as statuses, and
 * their text is appended to that of the failure they explain.
 */
#include "protoc-gen-validate/validate/errors.h"

#include <memory>
#include <utility>

namespace protoc_gen_validate::validate {

ValidationError::ValidationError(std::string message_name, std::string field, std::string reason,
                                 platform::Status cause, bool key)
    : message_name_(std::move(message_name)),
      field_(std::move(field)),
      reason_(std::move(reason)),
      cause_(std::move(cause)),
      key_(key) {}

std::string ValidationError::Error() const {
  std::string text = "invalid ";
  if (key_) text += "key for ";
  text.append(message_name_).append(".").append(field_).append(": ").append(reason_);
  // A cause that has a cause of its own already includes it in its message, so the text spells out
  // the whole chain, outermost failure first.
  if (!cause_.ok()) text.append(" | caused by: ").append(cause_.message());
  return text;
}

MultiError::MultiError(std::string message_name, std::vector<platform::Status> errors)
    : message_name_(std::move(message_name)), errors_(std::move(errors)) {}

std::string MultiError::Error() const {
  std::string text;
  for (std::size_t i = 0; i < errors_.size(); ++i) {
    if (i > 0) text += "; ";
    text += errors_[i].message();
  }
  return text;
}

platform::Status MakeValidationError(std::string message_name, std::string field,
                                     std::string reason, platform::Status cause, bool key) {
  // cause is copied here, not moved, because the Status below needs it as well.
  auto detail = std::make_shared<const ValidationError>(std::move(message_name), std::move(field),
                                                        std::move(reason), cause, key);
  // The text is taken before detail is moved into the Status, which leaves the pointer empty.
  std::string text = detail->Error();
  return platform::Status::WithCause(std::move(text), cause, std::move(detail));
}

platform::Status MakeMultiError(std::string message_name, std::vector<platform::Status> errors) {
  auto detail = std::make_shared<const MultiError>(std::move(message_name), std::move(errors));
  std::string text = detail->Error();
  return platform::Status::Error(std::move(text), std::move(detail));
}

std::string IndexedField(std::string_view name, std::size_t index) {
  std::string field(name);
  field.append("[").append(std::to_string(index)).append("]");
  return field;
}

std::string KeyedField(std::string_view name, std::string_view key) {
  std::string field(name);
  field.append("[").append(key).append("]");
  return field;
}

// The failure is stored in both modes, since Result() reads it from errors_. key stays at its
// default of false, so these texts never say "key for".
bool Collector::Fail(std::string field, std::string_view reason, platform::Status cause) {
  errors_.push_back(MakeValidationError(std::string(message_name_), std::move(field),
                                        std::string(reason), std::move(cause)));
  return !all_;
}

platform::Status Collector::Result() const {
  if (errors_.empty()) return {};
  // Only the first-error mode returns a bare ValidationError; in all-errors mode even a single
  // failure comes wrapped in a MultiError.
  if (!all_) return errors_.front();
  return MakeMultiError(std::string(message_name_), errors_);
}

}  // namespace protoc_gen_validate::validate
