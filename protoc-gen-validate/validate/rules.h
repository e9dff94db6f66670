#ifndef PROTOC_GEN_VALIDATE_VALIDATE_RULES_H_
#define PROTOC_GEN_VALIDATE_VALIDATE_RULES_H_

// The product's rule family: the checks behind its well-known string rules
// and its two map rules. Each check takes the field's value and returns OK
// or a plain error whose text is the rule's cause message; the generated
// validator wraps it into a ValidationError with the rule's reason.
//
// Lengths are UTF-8 byte counts (the messages say "characters"). A character
// is one decoded code point, an invalid byte counting as one U+FFFD, which is
// neither a letter nor a digit. Letters, lower-case letters and digits are
// the Unicode categories L, Ll and Nd.

#include <google/protobuf/map.h>

#include <string>
#include <string_view>

#include "platform/status/status.h"

namespace protoc_gen_validate::validate::rules {

// sorvik_name: 1 to 63 bytes; the first character, and a last character
// that is a single byte, a lower-case letter or digit; every other character
// a lower-case letter, digit or '-'.
platform::Status ValidateSorvikName(std::string_view value);
// sorvik_name_optional: empty, or at most 63 bytes with the edge and inner
// classes of cluster_name minus '.'.
platform::Status ValidateSorvikNameOptional(std::string_view value);
// cluster_name: 1 to 195 bytes; first and last character a lower-case letter
// or digit; inner characters also '-' or '.'.
platform::Status ValidateClusterName(std::string_view value);
// kubernetes_kind: a letter, then letters, digits and '-', ending in a
// letter or digit.
platform::Status ValidateKubernetesKind(std::string_view value);
// sorvik_search_scope: at most 253 bytes of letters, digits, '*', '-', '.',
// ':' and '_'; the empty value passes.
platform::Status ValidateSorvikSearchScope(std::string_view value);
// sorvik_subject_name: 1 to 320 bytes of letters, digits, blanks, '-', '.',
// ':', '@' and '_', not starting with a blank.
platform::Status ValidateSorvikSubjectName(std::string_view value);
// cidr: empty, or an IPv4 address in dotted decimal with a prefix length.
platform::Status ValidateCIDR(std::string_view value);

// The family rules that are a bare expression match (rules 203, 206, 208,
// 210, 212, 216 to 221, 228 to 230). `optional` lets the empty value pass
// before the expression is tried. The error reads "value does not match
// regex pattern" and the expression in double quotes.
enum class PatternRule {
  kSorvikKubernetesVersion,
  kSorvikIamRoleExternalId,
  kAwsSessionPolicy,
  kKubernetesGroup,
  kKubernetesName,
  kSorvikNameV1,
  kSorvikNameOptionalV1,
  kSorvikSearchScopeV1,
  kKubernetesSearchScopeV1,
  kSorvikSubjectNameV1,
  kAwsAccessKeyV1,
  kAzureResourceGroupName,
  kAzureResourceGroupNameOptional,
  kJsonPointer,
};
platform::Status ValidatePattern(PatternRule rule, std::string_view value);
// The expression behind `rule`.
std::string_view PatternOf(PatternRule rule);

// Limits of the label and annotation rules, in bytes.
inline constexpr std::size_t kSorvikLabelsMaxPairs = 128;
inline constexpr std::size_t kSorvikLabelKeyPrefixMaxLength = 253;
inline constexpr std::size_t kSorvikLabelKeyNameMaxLength = 63;
inline constexpr std::size_t kSorvikLabelValueMaxLength = 63;
inline constexpr std::size_t kSorvikAnnotationKeyPrefixMaxLength = 253;
inline constexpr std::size_t kSorvikAnnotationKeyNameMaxLength = 63;

using StringMap = google::protobuf::Map<std::string, std::string>;

// sorvik_labels: at most 128 pairs, then each entry's key and value; the
// entries are visited in ascending key order and the first failure is the
// error.
platform::Status ValidateSorvikLabels(const StringMap& labels);
// One label key: an optional DNS-subdomain prefix and '/', then a name.
platform::Status ValidateSorvikLabelKey(std::string_view key);
// One label value: 1 to 63 bytes, alphanumeric at both ends.
platform::Status ValidateSorvikLabelValue(std::string_view value);
// sorvik_annotations: as sorvik_labels, keys only.
platform::Status ValidateSorvikAnnotations(const StringMap& annotations);
// One annotation key, held to the limits of a label key.
platform::Status ValidateSorvikAnnotationKey(std::string_view key);

}  // namespace protoc_gen_validate::validate::rules

#endif  // PROTOC_GEN_VALIDATE_VALIDATE_RULES_H_
