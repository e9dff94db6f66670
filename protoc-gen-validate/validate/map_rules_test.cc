/*
 * Fixes the limits, the order of checks and the exact messages of the label and annotation rules.
 * Tables of keys are compared with the expected message, where an empty string means that the key
 * passes. Many rows sit on both sides of a limit or break two rules at once, so they also show
 * which check comes first.
 */
#include <gtest/gtest.h>

#include <string>

#include "protoc-gen-validate/validate/rules.h"

namespace protoc_gen_validate::validate::rules {
namespace {

// A key listed twice keeps its last value, as each pair is assigned in turn.
StringMap MapOf(std::initializer_list<std::pair<std::string, std::string>> entries) {
  StringMap m;
  for (const auto& [k, v] : entries) m[k] = v;
  return m;
}

// Makes n valid entries k0, k1 and so on, plus one more if bad_key is not empty. The total is then
// n + 1, which the limit tests below rely on.
StringMap ManyEntries(int n, const std::string& bad_key) {
  StringMap m;
  for (int i = 0; i < n; ++i) m["k" + std::to_string(i)] = "v";
  if (!bad_key.empty()) m[bad_key] = "v";
  return m;
}

// The error for a key with more than one slash; despite the name it has nothing to do with length.
const std::string kLongLabelKey =
    "a QALM label key must consist of alphanumeric characters, '_', '-' or '.' and must start and "
    "end with an alphanumeric character with an optional DNS subdomain prefix and '/' (e.g. "
    "'example.com/MyName')";
const std::string kLabelEmptyPrefix =
    "the prefix part of a QALM label key cannot be empty if a slash (/) is present";
const std::string kLabelBadPrefix =
    "the prefix part of a QALM label key must consist of lower case alphanumeric characters, '-' "
    "or '.', and must start and end with an alphanumeric character";
const std::string kLabelEmptyName = "the name part of a QALM label key cannot be empty";
const std::string kLabelBadName =
    "the name part of a QALM label key must consist of lower case alphanumeric characters, '_', "
    "'-' or '.', and must start and end with an alphanumeric character";
const std::string kLabelBadValue =
    "a QALM label value must consist of lower case alphanumeric characters, '_', '-' or '.', and "
    "must start and end with an alphanumeric character";

TEST(SorvikLabelsTest, PairLimitComesBeforeAnyKey) {
  EXPECT_TRUE(ValidateSorvikLabels(ManyEntries(128, "")).ok());
  // 127 good keys and a bad one make 128 entries, which is within the limit, so the keys are
  // checked. "bad key" has no slash and is refused as a name because of its space.
  EXPECT_EQ(ValidateSorvikLabels(ManyEntries(127, "bad key")).message(), kLabelBadName);
  // 129 entries, one of them with a bad key: the count is reported.
  EXPECT_EQ(ValidateSorvikLabels(ManyEntries(128, "a/b/c")).message(),
            "QALM labels cannot be more than 128 pairs");
  EXPECT_EQ(ValidateSorvikAnnotations(ManyEntries(128, "a/b/c")).message(),
            "QALM annotations cannot contain more than 128 pairs");
}

TEST(SorvikLabelsTest, KeyTable) {
  struct Case {
    std::string key;
    std::string error;
  };
  // Length limits apply to each part and not to the whole key: 253 characters before the slash
  // pass even though the key is 255 long. The rows "ab/x" and "a/x" mark the shortest prefix that
  // passes and one that does not; "ab.c/x" fails because of its second segment.
  const Case cases[] = {
      {"MyName", ""},
      {"example.com/MyName", ""},
      {"ab/x", ""},
      {"a.b.c", ""},
      {"a/b/c", kLongLabelKey},
      {"/x", kLabelEmptyPrefix},
      {"ab/", kLabelEmptyName},
      {"a/x", kLabelBadPrefix},  // every prefix segment needs two characters
      {"a/-", kLabelBadPrefix},  // the prefix is looked at before the name
      {"ab.c/x", kLabelBadPrefix},
      {"-ab/x", kLabelBadPrefix},
      {"Ex-1.Org/x", ""},  // upper case passes, the words notwithstanding
      {std::string(253, 'a') + "/x", ""},
      {std::string(254, 'a') + "/x",
       "the prefix part of a QALM label key cannot be more than 253 characters"},
      {"", kLabelEmptyName},
      {std::string(63, 'a'), ""},
      {std::string(64, 'a'), "the name part of a QALM label key cannot be more than 63 characters"},
      {"-a", kLabelBadName},
      {"a_b.c-d", ""},
      {"a b", kLabelBadName},
      {"é", kLabelBadName},
  };
  for (const auto& c : cases) {
    // A passing key gives an OK status, whose message is empty, so one comparison covers both
    // outcomes.
    EXPECT_EQ(ValidateSorvikLabelKey(c.key).message(), c.error) << c.key;
  }
}

TEST(SorvikLabelsTest, ValueTable) {
  EXPECT_TRUE(ValidateSorvikLabelValue("MyName").ok());
  // 63 characters is the last length that passes, as for the name part of a key.
  EXPECT_TRUE(ValidateSorvikLabelValue(std::string(63, 'v')).ok());
  EXPECT_EQ(ValidateSorvikLabelValue(std::string(64, 'v')).message(),
            "a QALM label value cannot be more than 63 characters");
  // Unlike the name part of a key, an empty value has no message of its own and gets the one for a
  // bad pattern.
  EXPECT_EQ(ValidateSorvikLabelValue("").message(), kLabelBadValue);
  EXPECT_EQ(ValidateSorvikLabelValue("a.").message(), kLabelBadValue);
}

TEST(SorvikLabelsTest, KeyBeforeValueAndFirstFailureWins) {
  EXPECT_TRUE(ValidateSorvikLabels(MapOf({{"app", "web"}, {"example.com/tier", "Front_1"}})).ok());
  // Both the key and the empty value are bad here, and the key's error is the one returned. The
  // next line keeps the empty value with a good key, which brings out the value's error.
  EXPECT_EQ(ValidateSorvikLabels(MapOf({{"-k", ""}})).message(), kLabelBadName);
  EXPECT_EQ(ValidateSorvikLabels(MapOf({{"k", ""}})).message(), kLabelBadValue);
  EXPECT_TRUE(ValidateSorvikLabels(StringMap()).ok());
}

TEST(SorvikAnnotationsTest, OnlyKeysAreTested) {
  // Either value would be refused in a label: the first is empty, the second is 10000 characters
  // long against a limit of 63.
  EXPECT_TRUE(
      ValidateSorvikAnnotations(MapOf({{"note", ""}, {"ab/y", std::string(10000, ' ')}})).ok());
  // Two slashes give the general text about the form of a key, not one about its prefix or name.
  EXPECT_EQ(ValidateSorvikAnnotationKey("a/b/c").message(),
            "a QALM annotation key must consist of alphanumeric characters, '_', '-' or '.' and "
            "must start and end with an alphanumeric character with an optional DNS subdomain "
            "prefix and '/' (e.g. 'example.com/MyName')");
  struct Case {
    std::string key;
    std::string error;
  };
  const Case cases[] = {
      {"/x", "the prefix part of a QALM annotation key cannot be empty if a slash (/) is present"},
      {std::string(254, 'a') + "/x",
       "the prefix part of a QALM annotation key cannot be more than 253 characters"},
      {"a/x",
       "the prefix part of a QALM annotation key must consist of lower case alphanumeric "
       "characters, '-' or '.', and must start and end with an alphanumeric character"},
      {"ab/", "the name part of a QALM annotation key cannot be empty"},
      {std::string(64, 'a'),
       "the name part of a QALM annotation key cannot be more than 63 characters"},
      {"a b",
       "the name part of a QALM annotation key must consist of lower case alphanumeric "
       "characters, '_', '-' or '.', and must start and end with an alphanumeric character"},
      {"example.com/MyName", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateSorvikAnnotationKey(c.key).message(), c.error) << c.key;
    // The same key in a map of one entry has to give the same message, which shows that the map
    // check passes the key's error on unchanged.
    EXPECT_EQ(ValidateSorvikAnnotations(MapOf({{c.key, "v"}})).message(), c.error) << c.key;
  }
}

}  // namespace
}  // namespace protoc_gen_validate::validate::rules
