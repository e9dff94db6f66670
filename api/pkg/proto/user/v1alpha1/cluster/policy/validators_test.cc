// The cluster policy package's validators, with exact texts in both modes.

#include <gtest/gtest.h>

#include "api/pkg/proto/schematest/validation.h"
#include "pb/user/v1alpha1/cluster/policy/policy.pb.validate.h"
#include "pb/user/v1alpha1/cluster/policy/policy_apply.gen.pb.validate.h"
#include "pb/user/v1alpha1/cluster/policy/policy_server.gen.pb.validate.h"
#include "protoc-gen-validate/validate/errors.h"

namespace api::pkg::proto::user::v1alpha1::cluster::policy {
namespace {

namespace pb = ::qalm::user::v1alpha1::cluster::policy;
using protoc_gen_validate::validate::MultiError;

using api::pkg::proto::schematest::ExpectValidationCases;
using api::pkg::proto::schematest::kEmbedded;
// The text before "caused by" names the field in camel case, ClusterName for cluster_name; the
// text after it gives the broken condition. Empty and overlong values share this one message.
const std::string kClusterLength =
    "invalid FullName.ClusterName: value must be a valid cluster name | caused by: a cluster "
    "name cannot be empty or be longer than 195 characters";
const std::string kNameLength =
    "invalid FullName.Name: value must be a valid QALM name | caused by: a name cannot be empty "
    "or be longer than 63 characters";
// Reported for a name whose length is fine but whose characters are not, such as "a.b".
const std::string kNameInner =
    "invalid FullName.Name: value must be a valid QALM name | caused by: only alphanumeric "
    "characters and '-' are allowed in name";
// The right-hand names are qualified because this constant has the same name as the one it is
// built from.
const std::string kScopeChars =
    api::pkg::proto::schematest::kScope + api::pkg::proto::schematest::kScopeChars;

// Leaves org_id and vorthal_namespace unset, which is enough to pass because neither field has a
// validation rule.
pb::FullName Name(const std::string& cluster, const std::string& name) {
  pb::FullName n;
  n.set_cluster_name(cluster);
  n.set_name(name);
  return n;
}

// A policy that passes, confirmed in WhatPasses; cases that need a single fault take it and spoil
// one field.
pb::Policy Valid() {
  pb::Policy p;
  *p.mutable_full_name() = Name("east", "no-root");
  p.mutable_spec();  // empty type and recipe pass
  return p;
}

// Validate stops at the first failure while ValidateAll collects them, so each case lists its
// records in field order and the first one is what Validate is expected to report.
TEST(PolicyValidatorTest, RecordsInOrderInBothModes) {
  pb::Policy empty;
  pb::FullName both_empty;
  pb::Policy bad_name = Valid();
  bad_name.mutable_full_name()->set_name("a.b");
  pb::SearchScope scope;
  scope.set_vorthal_namespace("a b");
  scope.set_cluster_name("a/b");
  scope.set_name("a b");
  // The full name is valid here, so the missing spec is the sole fault and shows up wrapped in the
  // request's own record.
  pb::CreatePolicyRequest create_no_spec;
  *create_no_spec.mutable_policy()->mutable_full_name() = Name("east", "p1");
  pb::DeletePolicyRequest delete_no_cluster;
  *delete_no_cluster.mutable_full_name() = Name("", "p1");
  // An absent policy is reported on the request field itself; there is nothing inside to descend
  // into, so no embedded text appears.
  pb::ApplyPolicyRequest apply_absent;
  pb::ListPoliciesResponse listed;
  // Entry 0 stays valid and entries 1 and 2 get empty names. That shows the reported index counts
  // from zero and that ValidateAll goes on past the first bad entry.
  for (int i = 0; i < 3; ++i) *listed.add_policies() = Valid();
  listed.mutable_policies(1)->mutable_full_name()->set_name("");
  listed.mutable_policies(2)->mutable_full_name()->set_name("");
  // Records nest from the outside in: the list entry, then the policy's full name, then the name
  // itself. The '%' holds the place of the index.
  const std::string listed_at = "invalid ListPoliciesResponse.Policies[%]: " + kEmbedded +
                                "invalid Policy.FullName: " + kEmbedded + kNameLength;
  // Replaces a single character, so it works for indexes 0 to 9 only.
  auto at = [&](char index) {
    std::string s = listed_at;
    s[s.find('%')] = index;
    return s;
  };

  ExpectValidationCases({
      {"policy without full name and spec",
       pb::Validate(empty),
       pb::ValidateAll(empty),
       {"invalid Policy.FullName: value is required", "invalid Policy.Spec: value is required"}},
      {"full name with both fields empty",
       pb::Validate(both_empty),
       pb::ValidateAll(both_empty),
       {kClusterLength, kNameLength}},
      {"policy with a bad name",
       pb::Validate(bad_name),
       pb::ValidateAll(bad_name),
       {"invalid Policy.FullName: " + kEmbedded + kNameInner}},
      {"search scope with three bad fields",
       pb::Validate(scope),
       pb::ValidateAll(scope),
       {"invalid SearchScope.VorthalNamespace: " + kScopeChars,
        "invalid SearchScope.ClusterName: " + kScopeChars,
        "invalid SearchScope.Name: " + kScopeChars}},
      {"create without spec",
       pb::Validate(create_no_spec),
       pb::ValidateAll(create_no_spec),
       {"invalid CreatePolicyRequest.Policy: " + kEmbedded +
        "invalid Policy.Spec: value is required"}},
      {"delete with an empty cluster name",
       pb::Validate(delete_no_cluster),
       pb::ValidateAll(delete_no_cluster),
       {"invalid DeletePolicyRequest.FullName: " + kEmbedded + kClusterLength}},
      {"apply without policy",
       pb::Validate(apply_absent),
       pb::ValidateAll(apply_absent),
       {"invalid ApplyPolicyRequest.Policy: value is required"}},
      {"listed policies 1 and 2",
       pb::Validate(listed),
       pb::ValidateAll(listed),
       {at('1'), at('2')}},
  });
}

TEST(PolicyValidatorTest, WhatPasses) {
  // An inner '.' is allowed in a cluster name but not in a QALM name.
  pb::FullName dotted = Name("my.cluster", "p1");
  EXPECT_TRUE(pb::ValidateAll(dotted).ok());
  EXPECT_FALSE(pb::ValidateAll(Name("east", "my.cluster")).ok());
  pb::SearchScope star;
  // A search scope accepts "*" as a cluster name; the same value in a full name is refused below.
  star.set_cluster_name("*");
  EXPECT_TRUE(pb::ValidateAll(star).ok());
  EXPECT_FALSE(pb::ValidateAll(Name("*", "p1")).ok());

  pb::ListPoliciesRequest list;
  // The largest 64-bit size and a free-form sort key both pass, so these validators put no limit
  // on either.
  list.mutable_pagination()->set_size(~0ull);
  list.set_sort_by("anything");
  // Responses without a policy pass because their fields carry no required rule, unlike those of
  // the requests. An empty scope passes too, although an empty cluster name in a full name does
  // not. The cast on the null pointer selects the Policy overload.
  for (const platform::Status& st :
       {pb::ValidateAll(Valid()), pb::ValidateAll(list), pb::ValidateAll(pb::ListPoliciesRequest()),
        pb::ValidateAll(pb::ApplyPolicyResponse()), pb::ValidateAll(pb::GetPolicyResponse()),
        pb::ValidateAll(pb::CreatePolicyResponse()), pb::ValidateAll(pb::UpdatePolicyResponse()),
        pb::ValidateAll(pb::DeletePolicyResponse()), pb::ValidateAll(pb::SearchScope()),
        pb::Validate(static_cast<const pb::Policy*>(nullptr))}) {
    EXPECT_TRUE(st.ok()) << st.message();
  }
}

}  // namespace
}  // namespace api::pkg::proto::user::v1alpha1::cluster::policy
