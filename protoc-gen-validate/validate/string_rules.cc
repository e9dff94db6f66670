#include <string>

#include "platform/encoding/utf8.h"
#include "protoc-gen-validate/validate/patterns.h"
#include "protoc-gen-validate/validate/rules.h"
#include "protoc-gen-validate/validate/unicode.h"

namespace protoc_gen_validate::validate::rules {
namespace {

using platform::Status;
using platform::encoding::DecodedRune;
using platform::encoding::DecodeRune;

bool IsLowerOrDigit(char32_t r) { return IsLower(r) || IsDigit(r); }

// The character walk shared by the name rules: edge characters must be a
// lower-case letter or digit, inner ones may also be one of `inner_extra`.
// `last_single_byte_only` treats a last character as an edge character only
// when it is one byte long.
Status WalkName(std::string_view value, std::string_view inner_extra, bool last_single_byte_only,
                std::string_view edge_message, std::string_view inner_message) {
  for (std::size_t i = 0; i < value.size();) {
    const DecodedRune d = DecodeRune(value.substr(i));
    const bool last = last_single_byte_only ? i == value.size() - 1 : i + d.size == value.size();
    if (i == 0 || last) {
      if (!IsLowerOrDigit(d.rune)) return Status::Error(std::string(edge_message));
    } else if (!IsLowerOrDigit(d.rune) &&
               !(d.rune < 0x80 &&
                 inner_extra.find(static_cast<char>(d.rune)) != std::string_view::npos)) {
      return Status::Error(std::string(inner_message));
    }
    i += d.size;
  }
  return {};
}

constexpr std::string_view kNameEdge =
    "only alphanumeric characters are allowed at start and end of name";
constexpr std::string_view kNameInner = "only alphanumeric characters and '-' are allowed in name";

std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

Status ValidateSorvikName(std::string_view value) {
  if (value.empty() || value.size() > 63) {
    return Status::Error("a name cannot be empty or be longer than 63 characters");
  }
  return WalkName(value, "-", /*last_single_byte_only=*/true, kNameEdge, kNameInner);
}

Status ValidateSorvikNameOptional(std::string_view value) {
  if (value.size() > 63) return Status::Error("a name cannot be longer than 63 characters");
  return WalkName(value, "-", /*last_single_byte_only=*/false, kNameEdge, kNameInner);
}

Status ValidateClusterName(std::string_view value) {
  if (value.empty() || value.size() > 195) {
    return Status::Error("a cluster name cannot be empty or be longer than 195 characters");
  }
  return WalkName(value, "-.", /*last_single_byte_only=*/false,
                  "only alphanumeric characters are allowed at start and end of cluster name",
                  "only alphanumeric characters, '-' and '.' are allowed in cluster name");
}

Status ValidateKubernetesKind(std::string_view value) {
  if (internal::Matches(value, internal::GetPatterns().kubernetes_kind)) return {};
  return Status::Error(
      "a Kubernetes kind must consist of alphanumeric characters or '-', start with an alphabetic "
      "character, and end with an alphanumeric character e.g. 'my-Name',  or 'abc-123'");
}

Status ValidateSorvikSearchScope(std::string_view value) {
  if (value.size() > 253) {
    return Status::Error("a search scope cannot be longer than 253 characters");
  }
  constexpr std::string_view kExtra = "*-.:_";
  for (std::size_t i = 0; i < value.size();) {
    const DecodedRune d = DecodeRune(value.substr(i));
    if (!IsLetter(d.rune) && !IsDigit(d.rune) &&
        !(d.rune < 0x80 && kExtra.find(static_cast<char>(d.rune)) != std::string_view::npos)) {
      return Status::Error(
          "only alphanumeric characters, '-', '_', ':', '*' and '.' are allowed in search scope");
    }
    i += d.size;
  }
  return {};
}

Status ValidateSorvikSubjectName(std::string_view value) {
  if (value.size() > 320) {
    return Status::Error("a subject name cannot be longer than 320 characters");
  }
  if (value.empty()) return Status::Error("a subject name cannot be blank");
  constexpr std::string_view kExtra = " -.:@_";
  for (std::size_t i = 0; i < value.size();) {
    const DecodedRune d = DecodeRune(value.substr(i));
    if (!IsLetter(d.rune) && !IsDigit(d.rune) &&
        !(d.rune < 0x80 && kExtra.find(static_cast<char>(d.rune)) != std::string_view::npos)) {
      return Status::Error(
          "only alphanumeric characters, '-', '_', '@', '.', ':' or white space are allowed in "
          "subject name");
    }
    if (i == 0 && d.rune == ' ') return Status::Error("subject name cannot start with a space");
    i += d.size;
  }
  return {};
}

Status ValidateCIDR(std::string_view value) {
  if (internal::Matches(value, internal::GetPatterns().cidr)) return {};
  return Status::Error("string must be a valid cidr e.g. 192.0.2.0/24");
}

Status ValidatePattern(PatternRule rule, std::string_view value) {
  if (value.empty() && (rule == PatternRule::kSorvikNameOptionalV1 ||
                        rule == PatternRule::kAzureResourceGroupNameOptional)) {
    return {};
  }
  const auto& re = *internal::GetPatterns().by_rule[static_cast<std::size_t>(rule)];
  if (internal::Matches(value, re)) return {};
  return Status::Error("value does not match regex pattern " + GoQuote(PatternOf(rule)));
}

}  // namespace protoc_gen_validate::validate::rules
