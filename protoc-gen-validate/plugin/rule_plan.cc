/*
 * Turns the `validate.rules` option of a field into a FieldPlan, and refuses what it cannot turn
 * into one. PlanField classifies the field with KindOf, flattens the option into dotted rule paths
 * with CollectLeaves, then matches each path against the supported rules and the kinds of field
 * they fit. String rules go through ApplyStringLeaf, which takes the family rules from a table of
 * call text and reason. A plan is complete only when PlanField returns true, since an error can
 * leave it half filled. Apart from that constant table, nothing is kept between calls.
 */
#include "protoc-gen-validate/plugin/rule_plan.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <cctype>
#include <map>
#include <string_view>

#include "pb/validate/validate.pb.h"

namespace protoc_gen_validate::plugin {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// CollectLeaves compares this with a descriptor's file name, so it has to equal the path under
// which the rule schema is imported.
constexpr std::string_view kRulesFile = "validate/validate.proto";

// One rule that a field's option sets, e.g. "string.min_len".
struct Leaf {
  std::string path;
  // The message that directly holds `fd`, needed to read the value by reflection. It is not owned:
  // it points into the field's options and must not outlive them.
  const Message* owner;
  const FieldDescriptor* fd;
};

// Every rule set in `m`, by path. A bool rule set to false asks for nothing
// and is left out. Fields the rule schema does not know are collected as
// `unknown`.
void CollectLeaves(const Message& m, const std::string& prefix, std::vector<Leaf>* leaves,
                   std::vector<std::string>* unknown) {
  const auto* r = m.GetReflection();
  // Unknown fields have a number but no name, so they are reported as the prefix plus that number:
  // number 99 inside `string` gives "string.99".
  const auto& unknown_fields = r->GetUnknownFields(m);
  for (int i = 0; i < unknown_fields.field_count(); ++i) {
    unknown->push_back(prefix + std::to_string(unknown_fields.field(i).number()));
  }
  std::vector<const FieldDescriptor*> fields;
  // ListFields yields only the fields that are set, in field number order, so a rule message that
  // is present but empty adds no leaf.
  r->ListFields(m, &fields);
  for (const FieldDescriptor* fd : fields) {
    const std::string path = prefix + fd->name();
    // Only singular messages declared in the rule schema itself are opened up. A repeated field,
    // or a message type from another file, stays one leaf and is matched by its path as a whole.
    if (fd->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !fd->is_repeated() &&
        fd->message_type()->file()->name() == kRulesFile) {
      CollectLeaves(r->GetMessage(m, fd), path + ".", leaves, unknown);
      continue;
    }
    // GetBool may be called only on a singular bool field, hence the two tests before it.
    if (fd->cpp_type() == FieldDescriptor::CPPTYPE_BOOL && !fd->is_repeated() &&
        !r->GetBool(m, fd)) {
      continue;
    }
    leaves->push_back({path, &m, fd});
  }
}

// The family's string rules: the runtime call and the reason.
struct FamilyRule {
  // Start of the call as source text, left open after `(` or after the pattern argument so that
  // the value can follow.
  std::string_view call;
  std::string_view reason;
};

// The map is built on the first call and shared after that. Its string views are made from
// literals, so they stay valid for the whole run. A key has to equal the rule's field name in the
// schema, because ApplyStringLeaf looks it up by `fd->name()`.
const std::map<std::string_view, FamilyRule>& StringFamily() {
  static const std::map<std::string_view, FamilyRule> kRules = {
      {"sorvik_name", {"rules::ValidateSorvikName(", "value must be a valid QALM name"}},
      {"sorvik_name_optional",
       {"rules::ValidateSorvikNameOptional(",
        "value must be a valid QALM name or an empty string"}},
      {"cluster_name", {"rules::ValidateClusterName(", "value must be a valid cluster name"}},
      {"kubernetes_kind", {"rules::ValidateKubernetesKind(", "must be valid Kubernetes kind"}},
      {"sorvik_search_scope",
       {"rules::ValidateSorvikSearchScope(", "value must be a valid QALM search query"}},
      {"sorvik_subject_name",
       {"rules::ValidateSorvikSubjectName(", "must be a valid QALM subject name"}},
      {"cidr", {"rules::ValidateCIDR(", "must be a valid cidr"}},
      // The rules that are a bare expression match.
      {"sorvik_kubernetes_version",
       {"rules::ValidatePattern(pgv::rules::PatternRule::kSorvikKubernetesVersion, ",
        "must be a valid Kubernetes version"}},
      {"sorvik_iam_role_external_id",
       {"rules::ValidatePattern(pgv::rules::PatternRule::kSorvikIamRoleExternalId, ",
        "must be a valid IAM role external ID"}},
      {"aws_session_policy",
       {"rules::ValidatePattern(pgv::rules::PatternRule::kAwsSessionPolicy, ",
        "must be a valid Base64-encoded AWS session policy"}},
      {"kubernetes_group",
       {"rules::ValidatePattern(pgv::rules::PatternRule::kKubernetesGroup, ",
        "must be valid Kubernetes group"}},
      {"kubernetes_name",
       {"rules::ValidatePattern(pgv::rules::PatternRule::kKubernetesName, ",
        "must be valid Kubernetes name"}},
      {"sorvik_name_v1",
       {"rules::ValidatePattern(pgv::rules::PatternRule::kSorvikNameV1, ",
        "value must be a valid QALM name"}},
      {"sorvik_name_optional_v1",
       {"rules::ValidatePattern(pgv::rules::PatternRule::kSorvikNameOptionalV1, ",
        "value must be a valid QALM name or an empty string"}},
      {"sorvik_search_scope_v1",
       {"rules::ValidatePattern(pgv::rules::PatternRule::kSorvikSearchScopeV1, ",
        "value must be a valid QALM search query"}},
      {"kubernetes_search_scope_v1",
       {"rules::ValidatePattern(pgv::rules::PatternRule::kKubernetesSearchScopeV1, ",
        "value must be a valid Kubernetes search query"}},
      {"sorvik_subject_name_v1",
       {"rules::ValidatePattern(pgv::rules::PatternRule::kSorvikSubjectNameV1, ",
        "must be a valid QALM subject name"}},
      {"aws_access_key_v1",
       {"rules::ValidatePattern(pgv::rules::PatternRule::kAwsAccessKeyV1, ",
        "must be a valid AWS access key"}},
      {"azure_resource_group_name",
       {"rules::ValidatePattern(pgv::rules::PatternRule::kAzureResourceGroupName, ",
        "must be a valid Azure resource group name"}},
      {"azure_resource_group_name_optional",
       {"rules::ValidatePattern(pgv::rules::PatternRule::kAzureResourceGroupNameOptional, ",
        "must be a valid Azure resource group name or an empty string"}},
      {"json_pointer",
       {"rules::ValidatePattern(pgv::rules::PatternRule::kJsonPointer, ",
        "must be a valid JSON pointer"}},
  };
  return kRules;
}

enum class Kind { kString, kWrapper, kMessage, kRepeated, kMap, kOther };

// The order of the tests matters: a map field is also repeated, so is_map comes first, and the
// message type is looked at only for singular fields. A repeated StringValue is therefore
// kRepeated, not kWrapper. A bytes field ends as kOther, because the test is on TYPE_STRING and
// not on the C++ type it shares with strings.
Kind KindOf(const FieldDescriptor* f) {
  if (f->is_map()) return Kind::kMap;
  if (f->is_repeated()) return Kind::kRepeated;
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    return f->message_type()->full_name() == "google.protobuf.StringValue" ? Kind::kWrapper
                                                                           : Kind::kMessage;
  }
  if (f->type() == FieldDescriptor::TYPE_STRING) return Kind::kString;
  return Kind::kOther;
}

std::string Where(const FieldDescriptor* f) {
  return f->file()->name() + ": field " + f->full_name();
}

// Applies one string rule to `plan`; false when the rule is not supported.
bool ApplyStringLeaf(const Leaf& leaf, StringPlan* plan) {
  const auto* r = leaf.owner->GetReflection();
  const std::string name = leaf.fd->name();
  if (name == "ignore_empty") {
    plan->ignore_empty = true;
  } else if (name == "min_len") {
    // The optional records that the rule was set, so a limit of 0 is kept apart from no limit.
    plan->min_len = r->GetUInt64(*leaf.owner, leaf.fd);
  } else if (name == "max_len") {
    plan->max_len = r->GetUInt64(*leaf.owner, leaf.fd);
  } else if (name == "min_bytes") {
    plan->min_bytes = r->GetUInt64(*leaf.owner, leaf.fd);
  } else if (name == "max_bytes") {
    plan->max_bytes = r->GetUInt64(*leaf.owner, leaf.fd);
  } else if (name == "in") {
    const int n = r->FieldSize(*leaf.owner, leaf.fd);
    for (int i = 0; i < n; ++i) plan->in.push_back(r->GetRepeatedString(*leaf.owner, leaf.fd, i));
  } else if (name == "strict") {
    // Only a modifier of well_known_regex, which is refused on its own.
  } else if (auto it = StringFamily().find(name); it != StringFamily().end()) {
    plan->family_call = it->second.call;
    plan->family_reason = it->second.reason;
  } else {
    // PlanField turns this into a "not supported" error that carries the full path.
    return false;
  }
  return true;
}

}  // namespace

// `ignore_empty` is not counted, as on its own it leaves nothing to test. The limits are checked
// for presence, not value, so a `min_len` of 0 still makes the plan non-empty.
bool StringPlan::Empty() const {
  return in.empty() && !min_len && !max_len && !min_bytes && !max_bytes && family_call.empty();
}

// `string` can be present yet empty, for instance when only `ignore_empty` was set, so both are
// checked. `wrapper` does not count, as it describes the field and asks for no test.
bool FieldPlan::Empty() const {
  return !required && (!string || string->Empty()) && !min_items && map_call.empty() && !nested;
}

// With position 0, rfind can match only at the start, which makes this a prefix test on the file
// path: "google/protobuf/timestamp.proto" gives 0 and so false, while
// "acme/google/protobuf/x.proto" gives npos and so true.
bool HasValidator(const Descriptor* type) {
  return type->file()->name().rfind("google/protobuf/", 0) != 0;
}

// Starts from a fresh plan, so nothing of an earlier field remains when `plan` is reused. Nesting
// is decided from the type alone, before the options are read, so a message field without rules
// can still have `nested` set. The first bad rule ends the work.
bool PlanField(const FieldDescriptor* field, FieldPlan* plan, std::string* error) {
  *plan = FieldPlan();
  plan->field = field;
  const Kind kind = KindOf(field);
  switch (kind) {
    case Kind::kMessage:
      plan->nested = HasValidator(field->message_type());
      break;
    case Kind::kRepeated:
      plan->nested = field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
                     HasValidator(field->message_type());
      break;
    case Kind::kMap: {
      // A map field's message type is the entry type protobuf makes for it; what counts here is
      // the type of the values, not of that entry.
      const FieldDescriptor* value = field->message_type()->map_value();
      plan->nested = value->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
                     HasValidator(value->message_type());
      break;
    }
    default:
      break;
  }
  plan->wrapper = kind == Kind::kWrapper;

  // Having no rules is a success: the plan keeps the nesting found above.
  if (!field->options().HasExtension(::validate::rules)) return true;
  const ::validate::FieldRules& rules = field->options().GetExtension(::validate::rules);
  std::vector<Leaf> leaves;
  std::vector<std::string> unknown;
  CollectLeaves(rules, "", &leaves, &unknown);
  // Checked before the known rules, so one unknown field stops the generation even if the other
  // rules are fine. Only the first one is named.
  if (!unknown.empty()) {
    *error = Where(field) + ": unknown validation rule field " + unknown.front();
    return false;
  }
  for (const Leaf& leaf : leaves) {
    const std::string_view path = leaf.path;
    // Which kinds of field the rule fits; none when it is not supported.
    bool known = true;
    bool fits = false;
    if (path == "message.required") {
      fits = kind == Kind::kMessage || kind == Kind::kWrapper;
      plan->required = true;
    } else if (path.rfind("string.", 0) == 0) {
      // Several string rules of one field fill the same StringPlan: with `min_len` and `max_len`
      // set, the first leaf creates it and the second adds to it.
      StringPlan& sp = plan->string ? *plan->string : plan->string.emplace();
      known = ApplyStringLeaf(leaf, &sp);
      fits = kind == Kind::kString || kind == Kind::kWrapper;
    } else if (path == "repeated.min_items") {
      fits = kind == Kind::kRepeated;
      plan->min_items = rules.repeated().min_items();
    } else if (path == "map.sorvik_labels" || path == "map.sorvik_annotations") {
      // `entry` stays null for other kinds, so the key and value tests below are skipped for a
      // field that has no entry type.
      const Descriptor* entry = kind == Kind::kMap ? field->message_type() : nullptr;
      fits = entry != nullptr && entry->map_key()->type() == FieldDescriptor::TYPE_STRING &&
             entry->map_value()->type() == FieldDescriptor::TYPE_STRING;
      const bool labels = path == "map.sorvik_labels";
      plan->map_call =
          labels ? "rules::ValidateSorvikLabels(" : "rules::ValidateSorvikAnnotations(";
      plan->map_reason = labels ? "must be valid QALM labels" : "must be valid QALM annotations";
    } else {
      // Rules nested deeper also end here, such as the path "repeated.items.string.min_len": the
      // string test above matches only at the start of a path.
      known = false;
    }
    // Tested before `fits`, which is still false for a rule outside the chain above and would give
    // the wrong message.
    if (!known) {
      *error = Where(field) + ": validation rule " + std::string(path) + " is not supported";
      return false;
    }
    if (!fits) {
      *error = Where(field) + ": validation rule " + std::string(path) +
               " does not apply to a field of this type";
      return false;
    }
  }
  return true;
}

// Tests presence, not value: an option written out as false is refused as well. Only this
// message's own options and oneofs are looked at, so a nested message type needs a call of its
// own.
bool CheckMessageOptions(const Descriptor* message, std::string* error) {
  const auto& opts = message->options();
  if (opts.HasExtension(::validate::disabled) || opts.HasExtension(::validate::ignored)) {
    *error = message->file()->name() + ": message " + message->full_name() +
             ": the validate.disabled and validate.ignored options are not supported";
    return false;
  }
  for (int i = 0; i < message->oneof_decl_count(); ++i) {
    if (message->oneof_decl(i)->options().HasExtension(::validate::required)) {
      *error = message->file()->name() + ": oneof " + message->oneof_decl(i)->full_name() +
               ": the validate.required option is not supported";
      return false;
    }
  }
  return true;
}

// Letters that do not start a word keep their case, so "maxCPU_v2" gives "MaxCPUV2". Leading,
// trailing and doubled underscores just vanish: "_a__b" gives "AB".
std::string ErrorFieldName(const FieldDescriptor* field) {
  std::string out;
  bool start = true;
  for (char c : field->name()) {
    if (c == '_') {
      start = true;
      continue;
    }
    // std::toupper is defined only for unsigned char values and EOF, so a char that may be
    // negative is cast first.
    out.push_back(start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    start = false;
  }
  return out;
}

}  // namespace protoc_gen_validate::plugin
