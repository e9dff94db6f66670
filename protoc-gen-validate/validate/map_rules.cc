/*
 * Checks label and annotation maps entry by entry and returns the first failure as a Status with a
 * fixed text. Both kinds of key go through ValidateKey, which splits an optional prefix from the
 * name and takes its words and limits from a KeyTexts table. The map functions test the number of
 * pairs first, then visit the entries in sorted order, so the same map gives the same error on
 * every run. Only labels have their values checked.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "protoc-gen-validate/validate/patterns.h"
#include "protoc-gen-validate/validate/rules.h"

namespace protoc_gen_validate::validate::rules {
namespace {

using platform::Status;

// The texts of one key check; labels and annotations differ only in words.
struct KeyTexts {
  // The two tables below fill these members by position. All the texts have the same type, so a
  // change of order here compiles but pairs checks with the wrong messages unless both tables
  // follow.
  std::string_view too_many_parts;
  std::string_view empty_prefix;
  std::string_view long_prefix;  // with the limit appended
  std::string_view bad_prefix;
  std::string_view empty_name;
  std::string_view long_name;  // with the limit appended
  std::string_view bad_name;
  std::size_t prefix_max;
  std::size_t name_max;
};

constexpr KeyTexts kLabelKey = {
    "a QALM label key must consist of alphanumeric characters, '_', '-' or '.' and must start and "
    "end with an alphanumeric character with an optional DNS subdomain prefix and '/' (e.g. "
    "'example.com/MyName')",
    "the prefix part of a QALM label key cannot be empty if a slash (/) is present",
    "the prefix part of a QALM label key cannot be more than ",
    "the prefix part of a QALM label key must consist of lower case alphanumeric characters, '-' "
    "or '.', and must start and end with an alphanumeric character",
    "the name part of a QALM label key cannot be empty",
    "the name part of a QALM label key cannot be more than ",
    "the name part of a QALM label key must consist of lower case alphanumeric characters, '_', "
    "'-' or '.', and must start and end with an alphanumeric character",
    kSorvikLabelKeyPrefixMaxLength,
    kSorvikLabelKeyNameMaxLength,
};

constexpr KeyTexts kAnnotationKey = {
    "a QALM annotation key must consist of alphanumeric characters, '_', '-' or '.' and must "
    "start and end with an alphanumeric character with an optional DNS subdomain prefix and '/' "
    "(e.g. 'example.com/MyName')",
    "the prefix part of a QALM annotation key cannot be empty if a slash (/) is present",
    "the prefix part of a QALM annotation key cannot be more than ",
    "the prefix part of a QALM annotation key must consist of lower case alphanumeric characters, "
    "'-' or '.', and must start and end with an alphanumeric character",
    "the name part of a QALM annotation key cannot be empty",
    "the name part of a QALM annotation key cannot be more than ",
    "the name part of a QALM annotation key must consist of lower case alphanumeric characters, "
    "'_', '-' or '.', and must start and end with an alphanumeric character",
    kSorvikAnnotationKeyPrefixMaxLength,
    kSorvikAnnotationKeyNameMaxLength,
};

// The text has to end in a space, as the number is appended directly: "... cannot be more than "
// with 63 gives "... cannot be more than 63 characters".
Status TooLong(std::string_view text, std::size_t limit) {
  return Status::Error(std::string(text) + std::to_string(limit) + " characters");
}

// The order of the checks decides which error a key with several faults reports: number of
// slashes, then the prefix, then the name, and for each part emptiness, length and pattern. "a/-"
// therefore fails on its prefix although its name is bad too.
Status ValidateKey(std::string_view key, const KeyTexts& t) {
  const auto& patterns = internal::GetPatterns();
  // Without a slash the whole key is the name and the prefix checks are skipped.
  std::string_view name = key;
  const std::size_t slash = key.find('/');
  if (slash != std::string_view::npos) {
    // In "a/b/c" the first slash is at 1 and the search from 2 finds another at 3, so the key is
    // refused before any part is looked at.
    if (key.find('/', slash + 1) != std::string_view::npos) {
      return Status::Error(std::string(t.too_many_parts));
    }
    // For "example.com/MyName" the slash is at 11: the prefix is the first 11 characters and the
    // name starts at 12.
    const std::string_view prefix = key.substr(0, slash);
    name = key.substr(slash + 1);
    if (prefix.empty()) return Status::Error(std::string(t.empty_prefix));
    if (prefix.size() > t.prefix_max) return TooLong(t.long_prefix, t.prefix_max);
    if (!internal::Matches(prefix, patterns.key_prefix))
      return Status::Error(std::string(t.bad_prefix));
  }
  // Reached with an empty name both by an empty key and by one that ends in its slash, such as
  // "ab/".
  if (name.empty()) return Status::Error(std::string(t.empty_name));
  if (name.size() > t.name_max) return TooLong(t.long_name, t.name_max);
  if (!internal::Matches(name, patterns.key_name)) return Status::Error(std::string(t.bad_name));
  return {};
}

// The keys of `m` in ascending byte order, so that the reported entry does
// not depend on the map's internal order.
std::vector<const StringMap::value_type*> Sorted(const StringMap& m) {
  // The pointers refer to entries of m, so the result is usable only while m exists and is not
  // modified.
  std::vector<const StringMap::value_type*> entries;
  entries.reserve(m.size());
  for (const auto& e : m) entries.push_back(&e);
  // Keys are unique within a map, so no two entries compare equal and the order is fully
  // determined.
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

}  // namespace

Status ValidateSorvikLabelKey(std::string_view key) { return ValidateKey(key, kLabelKey); }

Status ValidateSorvikAnnotationKey(std::string_view key) {
  return ValidateKey(key, kAnnotationKey);
}

Status ValidateSorvikLabelValue(std::string_view value) {
  if (value.size() > kSorvikLabelValueMaxLength) {
    return TooLong("a QALM label value cannot be more than ", kSorvikLabelValueMaxLength);
  }
  // A value follows the same pattern as the name part of a key. That pattern needs at least one
  // character, so an empty value is refused here rather than by a check of its own.
  if (!internal::Matches(value, internal::GetPatterns().key_name)) {
    return Status::Error(
        "a QALM label value must consist of lower case alphanumeric characters, '_', '-' or '.', "
        "and must start and end with an alphanumeric character");
  }
  return {};
}

Status ValidateSorvikLabels(const StringMap& labels) {
  // Exactly 128 pairs pass and 129 fail, before any sorting. The number is also written out in the
  // text, so the limit and the message have to change together.
  if (labels.size() > kSorvikLabelsMaxPairs) {
    return Status::Error("QALM labels cannot be more than 128 pairs");
  }
  for (const auto* e : Sorted(labels)) {
    // Within an entry the key comes before the value, and an entry with a smaller key is finished
    // before the next one starts.
    if (Status s = ValidateSorvikLabelKey(e->first); !s.ok()) return s;
    if (Status s = ValidateSorvikLabelValue(e->second); !s.ok()) return s;
  }
  return {};
}

Status ValidateSorvikAnnotations(const StringMap& annotations) {
  // Annotations share the pair limit of labels, while their key limits have constants of their
  // own.
  if (annotations.size() > kSorvikLabelsMaxPairs) {
    return Status::Error("QALM annotations cannot contain more than 128 pairs");
  }
  for (const auto* e : Sorted(annotations)) {
    // Values are not looked at, so they may be empty or of any length and content.
    if (Status s = ValidateSorvikAnnotationKey(e->first); !s.ok()) return s;
  }
  return {};
}

}  // namespace protoc_gen_validate::validate::rules
