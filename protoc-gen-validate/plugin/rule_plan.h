#ifndef PROTOC_GEN_VALIDATE_PLUGIN_RULE_PLAN_H_
#define PROTOC_GEN_VALIDATE_PLUGIN_RULE_PLAN_H_

// What the validator of one field has to test, read from the field's
// `validate.rules` option once, when the code is generated. A rule the
// generator cannot turn into code is an error, so that a schema never
// silently loses a rule.

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace protoc_gen_validate::plugin {

// The tests of a string value (a string field or a string wrapper's value),
// run in this order: `in`, length in characters, length in bytes, the
// family rule.
struct StringPlan {
  bool ignore_empty = false;
  std::vector<std::string> in;
  std::optional<std::uint64_t> min_len, max_len;
  std::optional<std::uint64_t> min_bytes, max_bytes;
  // The family rule: the runtime call applied to the value (for example
  // "rules::ValidateSorvikName(") and the failure's reason; empty for none.
  std::string family_call;
  std::string family_reason;

  bool Empty() const;
};

// Everything one field's validator step does.
struct FieldPlan {
  const google::protobuf::FieldDescriptor* field = nullptr;
  // message `required`.
  bool required = false;
  // String tests; on a wrapper field they apply to the present wrapper's value.
  std::optional<StringPlan> string;
  bool wrapper = false;
  // repeated `min_items`.
  std::optional<std::uint64_t> min_items;
  // A map rule of the family: the runtime function and the reason.
  std::string map_call;
  std::string map_reason;
  // The value (or each item or map value) is a message with a validator.
  bool nested = false;

  bool Empty() const;
};

// True when messages of `type` have generated validators (the protobuf
// well-known types have none).
bool HasValidator(const google::protobuf::Descriptor* type);

// The plan for `field`, or false with `error` set when the field carries a
// rule that is not supported or does not fit the field's type.
bool PlanField(const google::protobuf::FieldDescriptor* field, FieldPlan* plan, std::string* error);

// Checks the message and oneof options of `message`; false with `error`
// set when one of them asks for something the generator does not support.
bool CheckMessageOptions(const google::protobuf::Descriptor* message, std::string* error);

// The field's name as validation errors show it: split at '_', each word
// capitalised ("org_id" gives "OrgId").
std::string ErrorFieldName(const google::protobuf::FieldDescriptor* field);

}  // namespace protoc_gen_validate::plugin

#endif  // PROTOC_GEN_VALIDATE_PLUGIN_RULE_PLAN_H_
