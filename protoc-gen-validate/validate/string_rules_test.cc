#include <gtest/gtest.h>

#include <string>

#include "protoc-gen-validate/validate/patterns.h"
#include "protoc-gen-validate/validate/rules.h"

namespace protoc_gen_validate::validate::rules {
namespace {

// An input and the check's expected error text ("" for success).
struct Case {
  std::string input;
  std::string error;
};

void RunTable(platform::Status (*check)(std::string_view), const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const platform::Status st = check(c.input);
    EXPECT_EQ(st.message(), c.error) << "input: \"" << c.input << "\"";
    // A family rule's error is a plain error: the innermost of a chain.
    EXPECT_TRUE(st.cause().ok());
  }
}

const std::string kNameLength = "a name cannot be empty or be longer than 63 characters";
const std::string kNameEdge = "only alphanumeric characters are allowed at start and end of name";
const std::string kNameInner = "only alphanumeric characters and '-' are allowed in name";

TEST(SorvikNameTest, Table) {
  RunTable(ValidateSorvikName, {
                                   {std::string(63, 'a'), ""},
                                   {std::string(64, 'a'), kNameLength},
                                   {"", kNameLength},
                                   {"a", ""},
                                   {"0", ""},
                                   {"a-b", ""},
                                   {"-a", kNameEdge},
                                   {"a-", kNameEdge},
                                   {"Ab", kNameEdge},
                                   {"aB", kNameEdge},
                                   {"a_b", kNameInner},
                                   {"aBc", kNameInner},
                                   {"é9", ""},
                                   {"aéb", ""},
                                   {"1٣2", ""},
                                   {"日a", kNameEdge},
                                   {"a日b", kNameInner},
                                   // A last character of several bytes is held to the inner
                                   // classes: 'É' fails with the inner message, '€' too.
                                   {"aÉ", kNameInner},
                                   {"a€", kNameInner},
                                   {"aé", ""},
                                   // A stray byte is one character U+FFFD, one byte long.
                                   {"\xff"
                                    "a",
                                    kNameEdge},
                                   {"a\xff", kNameEdge},
                                   {"a\xff"
                                    "b",
                                    kNameInner},
                                   // 32 two-byte letters are 64 bytes.
                                   {[] {
                                      std::string s;
                                      for (int i = 0; i < 32; ++i) s += "é";
                                      return s;
                                    }(),
                                    kNameLength},
                               });
}

TEST(SorvikNameOptionalTest, Table) {
  RunTable(ValidateSorvikNameOptional,
           {
               {"", ""},
               {std::string(63, 'a'), ""},
               {std::string(64, 'a'), "a name cannot be longer than 63 characters"},
               {"a-b", ""},
               {"a.b", kNameInner},
               {"-ab", kNameEdge},
               {"a€", kNameEdge},  // the last character, whatever its length
               {"Ab", kNameEdge},
               {"a_b", kNameInner},
           });
}

TEST(ClusterNameTest, Table) {
  const std::string len = "a cluster name cannot be empty or be longer than 195 characters";
  const std::string edge =
      "only alphanumeric characters are allowed at start and end of cluster name";
  const std::string inner = "only alphanumeric characters, '-' and '.' are allowed in cluster name";
  RunTable(ValidateClusterName, {
                                    {"a", ""},
                                    {"0", ""},
                                    {"", len},
                                    {std::string(196, 'a'), len},
                                    {std::string(195, 'a'), ""},
                                    {"my-cluster.prod", ""},
                                    {"-a", edge},
                                    {"a-", edge},
                                    {".a", edge},
                                    {"a.", edge},
                                    {"A", edge},
                                    {"Ab", edge},
                                    {"aB", edge},
                                    {"Prod", edge},
                                    {"日本", edge},
                                    {"a€", edge},
                                    {"a_b", inner},
                                    {"a b", inner},
                                    {"a/b", inner},
                                    {"aBc", inner},
                                    {"a日b", inner},
                                    {"é", ""},
                                    {"aéb", ""},
                                    {"ß", ""},
                                    {"1٣2", ""},
                                    {"\xff"
                                     "ab",
                                     edge},
                                    {"ab\xff", edge},
                                    {"a\xff"
                                     "b",
                                     inner},
                                });
}

TEST(KubernetesKindTest, Table) {
  const std::string bad =
      "a Kubernetes kind must consist of alphanumeric characters or '-', start with an alphabetic "
      "character, and end with an alphanumeric character e.g. 'my-Name',  or 'abc-123'";
  RunTable(ValidateKubernetesKind, {
                                       {"Pod", ""},
                                       {"my-Name", ""},
                                       {"abc-123", ""},
                                       {"P", ""},
                                       {"", bad},
                                       {"1pod", bad},
                                       {"pod-", bad},
                                       {"Pod!", bad},
                                       {"Pod\n", bad},  // "$" is the end of the text only
                                       {"Pöd", bad},
                                   });
}

TEST(SorvikSearchScopeTest, Table) {
  const std::string len = "a search scope cannot be longer than 253 characters";
  const std::string bad =
      "only alphanumeric characters, '-', '_', ':', '*' and '.' are allowed in search scope";
  RunTable(ValidateSorvikSearchScope, {
                                          {"", ""},
                                          {std::string(253, 'a'), ""},
                                          {std::string(254, 'a'), len},
                                          {std::string(254, ' '), len},  // length first
                                          {"a b", bad},
                                          {"Org:*", ""},
                                          {"a-b_c.d", ""},
                                          {"Ünïcode٣", ""},
                                          {"a/b", bad},
                                          {"a\xff", bad},
                                      });
}

TEST(SorvikSubjectNameTest, Table) {
  const std::string bad =
      "only alphanumeric characters, '-', '_', '@', '.', ':' or white space are allowed in subject "
      "name";
  RunTable(ValidateSorvikSubjectName,
           {
               {" alice", "subject name cannot start with a space"},
               {"alice smith ", ""},
               {"alice@example.com", ""},
               {"a\tb", bad},
               {"\ta", bad},  // the character test comes first
               {"alice\t", bad},
               {std::string(320, 'a'), ""},
               {std::string(321, 'a'), "a subject name cannot be longer than 320 characters"},
               {"", "a subject name cannot be blank"},
               {"Zoë:dev_ops-1", ""},
               {"a\u00a0b", bad},  // only U+0020 is a blank here
           });
}

TEST(CidrTest, Table) {
  const std::string bad = "string must be a valid cidr e.g. 192.0.2.0/24";
  RunTable(ValidateCIDR, {
                             {"", ""},
                             {"10.0.0.0/8", ""},
                             {"192.0.2.0/24", ""},
                             {"255.255.255.255/32", ""},
                             {"0.0.0.0/0", ""},
                             {"10.0.0.0", bad},
                             {"10.0.0.0/33", bad},
                             {"256.1.1.1/8", bad},
                             {"10.01.0.0/16", bad},
                             {"10.0.0.0/08", bad},
                             {" 10.0.0.0/8", bad},
                             {"10.0.0.0/8 ", bad},
                             {"10.0.0.0/8\n", bad},
                             {"10.0.0/8", bad},
                             {"::/0", bad},
                         });
}

TEST(PatternRulesTest, ExpressionsCompileAndMatch) {
  const auto& p = internal::GetPatterns();
  EXPECT_TRUE(p.kubernetes_kind.ok());
  EXPECT_TRUE(p.cidr.ok());
  EXPECT_TRUE(p.key_prefix.ok());
  EXPECT_TRUE(p.key_name.ok());
  for (const auto& re : p.by_rule) EXPECT_TRUE(re->ok()) << re->pattern();

  struct PatternCase {
    PatternRule rule;
    std::string input;
    bool ok;
  };
  const PatternCase cases[] = {
      {PatternRule::kSorvikKubernetesVersion, "", true},
      {PatternRule::kSorvikKubernetesVersion, "1.27.3", true},
      {PatternRule::kSorvikKubernetesVersion, "1.27.3-build_1.2-x", true},
      {PatternRule::kSorvikKubernetesVersion, "1.27.3-4-x", true},
      {PatternRule::kSorvikKubernetesVersion, "1.27", false},
      {PatternRule::kSorvikIamRoleExternalId, "AbC_=,.@:/-9", true},
      {PatternRule::kSorvikIamRoleExternalId, "a b", false},
      {PatternRule::kAwsSessionPolicy, "", true},
      {PatternRule::kAwsSessionPolicy, "e30=", true},
      {PatternRule::kAwsSessionPolicy, "e30", false},
      {PatternRule::kKubernetesGroup, "apps.example.io", true},
      {PatternRule::kKubernetesGroup, "Apps", false},
      {PatternRule::kKubernetesName, "my-pod", true},
      {PatternRule::kKubernetesName, "my.pod", false},
      {PatternRule::kSorvikNameV1, "abc", true},
      {PatternRule::kSorvikNameV1, "", false},
      {PatternRule::kSorvikNameOptionalV1, "", true},
      {PatternRule::kSorvikNameOptionalV1, "-a", false},
      {PatternRule::kKubernetesSearchScopeV1, "a-1", true},
      {PatternRule::kSorvikSearchScopeV1, "a:*._-Z", true},
      {PatternRule::kSorvikSearchScopeV1, "a b", false},
      {PatternRule::kSorvikSubjectNameV1, "a b ", true},
      {PatternRule::kSorvikSubjectNameV1, " a", false},
      {PatternRule::kAwsAccessKeyV1, "AKIA_1", true},
      {PatternRule::kAwsAccessKeyV1, "AKIA-1", false},
      {PatternRule::kAzureResourceGroupName, "rg-(1)._x", true},
      {PatternRule::kAzureResourceGroupName, "", false},
      {PatternRule::kAzureResourceGroupNameOptional, "", true},
      {PatternRule::kJsonPointer, "", true},
      {PatternRule::kJsonPointer, "/a/b-c_1", true},
      {PatternRule::kJsonPointer, "/a/", false},
  };
  for (const auto& c : cases) {
    const platform::Status st = ValidatePattern(c.rule, c.input);
    EXPECT_EQ(st.ok(), c.ok) << PatternOf(c.rule) << " on \"" << c.input << "\"";
  }
  EXPECT_EQ(ValidatePattern(PatternRule::kJsonPointer, "x").message(),
            "value does not match regex pattern \"^(/[\\\\w-]+)*$\"");
}

}  // namespace
}  // namespace protoc_gen_validate::validate::rules
