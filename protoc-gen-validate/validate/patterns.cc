#include "protoc-gen-validate/validate/patterns.h"

namespace protoc_gen_validate::validate {
namespace rules {
namespace {

constexpr std::string_view kNameV1 = "^[a-z0-9]([a-z0-9-]*[a-z0-9])?$";
constexpr std::string_view kAzureResourceGroup = "^[-\\w\\._\\(\\)]+$";

}  // namespace

std::string_view PatternOf(PatternRule rule) {
  switch (rule) {
    case PatternRule::kSorvikKubernetesVersion:
      return "^$|^[0-9]+\\.[0-9]+\\.[0-9]+-[a-zA-Z0-9_-]+\\.[0-9]+-[a-zA-Z0-9_-]+$|^[0-9]+\\.[0-9]+"
             "\\.[0-9]+-[0-9]+-[a-zA-Z0-9_-]+$|^[0-9]+\\.[0-9]+\\.[0-9]+$";
    case PatternRule::kSorvikIamRoleExternalId:
      return "(?i)^[a-z0-9_=,.@:/-]+$";
    case PatternRule::kAwsSessionPolicy:
      return "^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$";
    case PatternRule::kKubernetesGroup:
      return "^[a-z0-9]([-a-z0-9]*[a-z0-9])?([.][a-z0-9]([-a-z0-9]*[a-z0-9])?)*$";
    case PatternRule::kKubernetesName:
      return "^[a-z0-9]([-a-z0-9]*[a-z0-9])?$";
    case PatternRule::kSorvikNameV1:
    case PatternRule::kSorvikNameOptionalV1:
    case PatternRule::kKubernetesSearchScopeV1:
      return kNameV1;
    case PatternRule::kSorvikSearchScopeV1:
      return "^[a-zA-Z0-9-_:*.]+$";
    case PatternRule::kSorvikSubjectNameV1:
      return "^[a-zA-Z0-9-_@.:]([a-zA-Z0-9-_@.: ]*)$";
    case PatternRule::kAwsAccessKeyV1:
      return "^[a-zA-Z0-9_]+$";
    case PatternRule::kAzureResourceGroupName:
    case PatternRule::kAzureResourceGroupNameOptional:
      return kAzureResourceGroup;
    case PatternRule::kJsonPointer:
      return "^(/[\\w-]+)*$";
  }
  return "";
}

}  // namespace rules

namespace internal {

Patterns::Patterns()
    : kubernetes_kind(kKubernetesKindPattern),
      cidr(kCidrPattern),
      key_prefix(kKeyPrefixPattern),
      key_name(kKeyNamePattern) {
  for (std::size_t i = 0; i < by_rule.size(); ++i) {
    by_rule[i] = std::make_unique<re2::RE2>(rules::PatternOf(static_cast<rules::PatternRule>(i)));
  }
}

const Patterns& GetPatterns() {
  static const Patterns patterns;
  return patterns;
}

namespace {
// Built while the program starts, before any validator runs.
[[maybe_unused]] const Patterns& patterns_at_start = GetPatterns();
}  // namespace

}  // namespace internal
}  // namespace protoc_gen_validate::validate
