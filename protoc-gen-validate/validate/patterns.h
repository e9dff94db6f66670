#ifndef PROTOC_GEN_VALIDATE_VALIDATE_PATTERNS_H_
#define PROTOC_GEN_VALIDATE_VALIDATE_PATTERNS_H_

// The compiled expressions of the rule family, built once while the program
// starts and only read afterwards. Internal to the runtime.

#include <re2/re2.h>

#include <array>
#include <memory>

#include "protoc-gen-validate/validate/rules.h"

namespace protoc_gen_validate::validate::internal {

inline constexpr std::size_t kPatternRuleCount =
    static_cast<std::size_t>(rules::PatternRule::kJsonPointer) + 1;

struct Patterns {
  Patterns();
  re2::RE2 kubernetes_kind;
  re2::RE2 cidr;
  // Label and annotation keys share the prefix and name expressions; label
  // values use the name expression.
  re2::RE2 key_prefix;
  re2::RE2 key_name;
  std::array<std::unique_ptr<re2::RE2>, kPatternRuleCount> by_rule;
};

// The shared compiled expressions.
const Patterns& GetPatterns();

// True when `re` matches somewhere in `value` (a search: the expressions'
// own anchors decide how much of the value they cover).
inline bool Matches(std::string_view value, const re2::RE2& re) {
  return re2::RE2::PartialMatch(re2::StringPiece(value.data(), value.size()), re);
}

// The source text of the expressions.
inline constexpr std::string_view kKubernetesKindPattern = "^[a-zA-Z]([-a-z-A-Z0-9]*[a-zA-Z0-9])?$";
inline constexpr std::string_view kCidrPattern =
    "^$|^(([0-9]|[1-9][0-9]|1[0-9]{2}|2[0-4][0-9]|25[0-5])\\.){3}([0-9]|[1-9][0-9]|1[0-9]{2}|2[0-"
    "4][0-9]|25[0-5])(\\/([0-9]|[1-2][0-9]|3[0-2]))$";
inline constexpr std::string_view kKeyPrefixPattern =
    "^[[:alnum:]][[:alnum:]-]*[[:alnum:]](\\.[[:alnum:]][[:alnum:]-]*[[:alnum:]])*$";
inline constexpr std::string_view kKeyNamePattern = "^[[:alnum:]]([[:alnum:]._-]*[[:alnum:]])*$";

}  // namespace protoc_gen_validate::validate::internal

#endif  // PROTOC_GEN_VALIDATE_VALIDATE_PATTERNS_H_
