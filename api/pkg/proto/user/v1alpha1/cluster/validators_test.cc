// The cluster package's validators: the name and search-scope rules by
// input, and each message's checks with their order, records and causes.

#include <gtest/gtest.h>

#include "pb/user/v1alpha1/cluster/cluster.pb.validate.h"
#include "pb/user/v1alpha1/cluster/cluster_apply.gen.pb.validate.h"
#include "pb/user/v1alpha1/cluster/cluster_helper.pb.validate.h"
#include "pb/user/v1alpha1/cluster/cluster_iam.gen.pb.validate.h"
#include "pb/user/v1alpha1/cluster/cluster_server.gen.pb.validate.h"
#include "protoc-gen-validate/validate/errors.h"
#include "protoc-gen-validate/validate/validate.h"

namespace api::pkg::proto::user::v1alpha1::cluster {
namespace {

namespace pb = ::qalm::user::v1alpha1::cluster;
using protoc_gen_validate::validate::MultiError;
using protoc_gen_validate::validate::ValidationError;

// Expected rule texts, compared word for word: the cluster name rule, the optional name rule and
// the search scope rule. The first two have separate texts for length, for start and end, and for
// inner characters; the scope rule has no start or end text.
constexpr char kLength[] = "a cluster name cannot be empty or be longer than 195 characters";
constexpr char kEdge[] =
    "only alphanumeric characters are allowed at start and end of cluster name";
constexpr char kInner[] = "only alphanumeric characters, '-' and '.' are allowed in cluster name";
constexpr char kOptLength[] = "a name cannot be longer than 63 characters";
constexpr char kOptEdge[] = "only alphanumeric characters are allowed at start and end of name";
constexpr char kOptInner[] = "only alphanumeric characters and '-' are allowed in name";
constexpr char kScopeLength[] = "a search scope cannot be longer than 253 characters";
constexpr char kScopeChars[] =
    "only alphanumeric characters, '-', '_', ':', '*' and '.' are allowed in search scope";

// Repeats whole strings, so with é, two bytes in UTF-8, the byte length is twice n.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The innermost cause of `s`: the rule's own error.
std::string RuleError(const platform::Status& s) {
  const platform::Status* cur = &s;
  // Walks down the chain of causes. It stops at a record without a cause, or at a status that
  // holds no ValidationError, and that status's message is the rule text. For a bad FullName the
  // first step leaves the record for Name and lands on, for example, kEdge.
  while (const auto* e = cur->Find<ValidationError>()) {
    if (e->Cause().ok()) break;
    cur = &e->Cause();
  }
  return cur->message();
}

// Fills the other two fields with values that pass, so a failure can come from name alone.
pb::FullName Name(const std::string& name) {
  pb::FullName n;
  n.set_org_id("o1");
  n.set_vorthal_namespace("ns1");
  n.set_name(name);
  return n;
}

pb::Cluster ClusterNamed(const std::string& name) {
  pb::Cluster c;
  *c.mutable_full_name() = Name(name);
  return c;
}

TEST(ClusterNameRuleTest, ByInput) {
  struct Case {
    std::string input, error;  // empty error: passes
  };
  // Some lowercase letters and digits beyond ASCII count as alphanumeric: é, ß, µ and ٣ pass.
  // Uppercase letters and the characters 日, ª and ² do not. The same bad character gives kEdge at
  // either end and kInner between, as Ab and aBc show. Adjacent literals such as \xff and ab are
  // kept apart because a hex escape takes in every hex digit that follows, and a and b are hex
  // digits.
  const std::vector<Case> cases = {
      {"a", ""},
      {"0", ""},
      {"my-cluster.prod", ""},
      {"", kLength},
      {Repeat("a", 195), ""},
      {Repeat("a", 196), kLength},
      // The limit counts bytes: 97 two-byte letters fit, 98 do not.
      {Repeat("é", 97), ""},
      {Repeat("é", 98), kLength},
      {"-a", kEdge},
      {"a-", kEdge},
      {".a", kEdge},
      {"a.", kEdge},
      {"A", kEdge},
      {"Ab", kEdge},
      {"aB", kEdge},
      {"Prod", kEdge},
      {"日本", kEdge},
      {"a€", kEdge},
      {"ª", kEdge},
      {"a_b", kInner},
      {"a b", kInner},
      {"a/b", kInner},
      {"a:b", kInner},
      {"aBc", kInner},
      {"a日b", kInner},
      {"a²b", kInner},
      {"é", ""},
      {"aéb", ""},
      {"ß", ""},
      {"µ", ""},
      {"1٣2", ""},
      // An invalid byte reads as U+FFFD, which is neither a letter nor a digit.
      {"\xff", kEdge},
      {"\xff"
       "ab",
       kEdge},
      {"ab\xff", kEdge},
      {"a\xff"
       "b",
       kInner},
      {"a\xc3", kEdge},
      {"a\xc3"
       "b",
       kInner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const pb::FullName n = Name(c.input);
    const platform::Status one = pb::Validate(n);
    const platform::Status all = pb::ValidateAll(n);
    if (c.error.empty()) {
      EXPECT_TRUE(one.ok()) << one.message();
      EXPECT_TRUE(all.ok()) << all.message();
      continue;
    }
    ASSERT_FALSE(one.ok());
    EXPECT_EQ(one.message(),
              "invalid FullName.Name: value must be a valid cluster name | caused by: " + c.error);
    EXPECT_EQ(RuleError(one), c.error);
    ASSERT_NE(all.Find<MultiError>(), nullptr);
    EXPECT_EQ(all.message(), one.message());
  }
}

TEST(SorvikNameOptionalRuleTest, ByInputOnSpecAndWrappers) {
  struct Case {
    std::string input, error;
  };
  // Differs from the cluster name rule in three ways: an empty value passes, a dot is refused, and
  // the limit is 63 bytes. Bytes count here as well: 31 letters é take 62 and pass, 32 take 64 and
  // fail.
  const std::vector<Case> cases = {
      {"", ""},
      {Repeat("a", 63), ""},
      {Repeat("a", 64), kOptLength},
      {"a-b", ""},
      {Repeat("é", 31), ""},
      {Repeat("é", 32), kOptLength},
      {"a.b", kOptInner},
      {"a_b", kOptInner},
      {"-ab", kOptEdge},
      {"Ab", kOptEdge},
      {"日本", kOptEdge},
      {"1٣2", ""},
      {"\xff"
       "a",
       kOptEdge},
      {"a\xff", kOptEdge},
      {"a\xff"
       "b",
       kOptInner},
  };
  const std::string reason = "value must be a valid QALM name or an empty string";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    pb::Spec spec;
    spec.set_proxy_name(c.input);
    // full_name has to be present and valid here, because the reattach validator reports it ahead
    // of the wrappers and Validate returns the first failure.
    pb::ClusterReattachRequest req;
    *req.mutable_full_name() = Name("c1");
    // Sets the value inside a StringValue wrapper; the rule applies to the wrapped string just as
    // to the plain string in Spec.
    req.mutable_image_registry()->set_value(c.input);
    for (const auto& [st, message] :
         {std::pair{pb::Validate(spec), std::string("invalid Spec.ProxyName: ")},
          std::pair{pb::Validate(req),
                    std::string("invalid ClusterReattachRequest.ImageRegistry: ")}}) {
      if (c.error.empty()) {
        EXPECT_TRUE(st.ok()) << st.message();
      } else {
        EXPECT_EQ(st.message(), message + reason + " | caused by: " + c.error);
      }
    }
  }
}

TEST(SearchScopeRuleTest, ByInput) {
  struct Case {
    std::string input, error;
  };
  // This rule has no start or end condition, so * alone passes. It takes characters that the name
  // rules refuse, such as Z and 日, but not ², a space or an invalid byte. At the limit of 253
  // bytes, 126 letters é take 252 and pass; 127 take 254 and fail.
  const std::vector<Case> cases = {
      {"", ""},
      {Repeat("a", 253), ""},
      {Repeat("a", 254), kScopeLength},
      {Repeat("é", 126), ""},
      {Repeat("é", 127), kScopeLength},
      // The length is tested first, on the whole value.
      {Repeat(" ", 254), kScopeLength},
      {"a-_:*.Z9", ""},
      {"日本٣é", ""},
      {"*", ""},
      {"a b", kScopeChars},
      {"a/b", kScopeChars},
      {"a\xff", kScopeChars},
      {"²", kScopeChars},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // vorthal_namespace stays empty, which the rule accepts, so the error can only name
    // SearchScope.Name.
    pb::SearchScope scope;
    scope.set_name(c.input);
    const platform::Status st = pb::Validate(scope);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.message();
    } else {
      EXPECT_EQ(st.message(),
                "invalid SearchScope.Name: value must be a valid QALM search query | "
                "caused by: " +
                    c.error);
    }
  }
}

TEST(ClusterValidatorTest, RecordsAndCauseChains) {
  // one is the result of Validate, which stops at the first failure, and all is that of
  // ValidateAll, which collects failures. one_text is matched against the first and all_texts
  // against the records of the second, in order.
  struct Case {
    std::string name;
    platform::Status one, all;
    std::string one_text;
    std::vector<std::string> all_texts;  // the multi-error's records
  };
  const std::string required = "invalid Cluster.FullName: value is required";
  const std::string prod =
      "invalid Cluster.FullName: embedded message failed validation | caused by: invalid "
      "FullName.Name: value must be a valid cluster name | caused by: " +
      std::string(kEdge);

  pb::Cluster no_name;
  pb::Cluster prod_cluster = ClusterNamed("Prod");
  // Both fields are bad in different ways: A fails at its edge and a.b on its inner dot. Validate
  // must report proxy_name alone, ValidateAll both in field order.
  pb::Spec bad_spec;
  bad_spec.set_proxy_name("A");
  bad_spec.set_image_registry("a.b");
  pb::GetClusterRequest get_empty;
  *get_empty.mutable_full_name() = Name("");
  pb::ListClustersRequest list_long;
  list_long.mutable_search_scope()->set_name(Repeat("a", 254));
  pb::SearchScope both_bad;
  both_bad.set_vorthal_namespace("a b");
  both_bad.set_name(Repeat("a", 254));
  pb::ListClustersResponse listed;
  // The valid a and b come first, so the failures must carry the indexes 2 and 3 and not 0 and 1.
  for (const char* n : {"a", "b", "C", "D"}) *listed.add_clusters() = ClusterNamed(n);
  pb::TestClusterIAMPermissionsRequest iam_empty;
  pb::TestClusterIAMPermissionsRequest iam_prod;
  *iam_prod.mutable_full_name() = Name("Prod");
  iam_prod.add_permissions("clusters.get");
  // full_name is left out on purpose: Validate must stop there, and ValidateAll must go on to both
  // wrappers.
  pb::ClusterReattachRequest reattach;
  reattach.mutable_proxy_name()->set_value(Repeat("a", 64));
  reattach.mutable_image_registry()->set_value("A");
  pb::ClusterManifestGetRequest manifest;
  pb::ApplyClusterRequest apply_absent;

  const std::string name_empty =
      "invalid FullName.Name: value must be a valid cluster name | "
      "caused by: " +
      std::string(kLength);
  const std::string scope_long =
      "invalid SearchScope.Name: value must be a valid QALM search "
      "query | caused by: " +
      std::string(kScopeLength);
  const std::string scope_chars =
      "invalid SearchScope.VorthalNamespace: value must be a valid "
      "QALM search query | caused by: " +
      std::string(kScopeChars);
  // Three levels deep: the list element, its full_name and the name inside it, each adding its
  // record in front of the next cause.
  const std::string listed_c =
      "invalid ListClustersResponse.Clusters[2]: embedded message failed "
      "validation | caused by: invalid Cluster.FullName: embedded message "
      "failed validation | caused by: invalid FullName.Name: value must "
      "be a valid cluster name | caused by: " +
      std::string(kEdge);
  // The fourth cluster fails in the same way as the third, so just the index differs. find locates
  // the first [2], which is the one in Clusters[2].
  std::string listed_d = listed_c;
  listed_d.replace(listed_d.find("[2]"), 3, "[3]");
  const std::string opt = "value must be a valid QALM name or an empty string | caused by: ";

  const std::vector<Case> cases = {
      {"cluster without full name",
       pb::Validate(no_name),
       pb::ValidateAll(no_name),
       required,
       {required}},
      {"cluster named Prod",
       pb::Validate(prod_cluster),
       pb::ValidateAll(prod_cluster),
       prod,
       {prod}},
      {"spec with two bad names",
       pb::Validate(bad_spec),
       pb::ValidateAll(bad_spec),
       "invalid Spec.ProxyName: " + opt + kOptEdge,
       {"invalid Spec.ProxyName: " + opt + kOptEdge,
        "invalid Spec.ImageRegistry: " + opt + kOptInner}},
      {"get with an empty name",
       pb::Validate(get_empty),
       pb::ValidateAll(get_empty),
       "invalid GetClusterRequest.FullName: embedded message failed validation | caused by: " +
           name_empty,
       {"invalid GetClusterRequest.FullName: embedded message failed validation | caused by: " +
        name_empty}},
      {"list with a long scope",
       pb::Validate(list_long),
       pb::ValidateAll(list_long),
       "invalid ListClustersRequest.SearchScope: embedded message failed validation | caused by: " +
           scope_long,
       {"invalid ListClustersRequest.SearchScope: embedded message failed validation | caused "
        "by: " +
        scope_long}},
      {"scope with two bad fields",
       pb::Validate(both_bad),
       pb::ValidateAll(both_bad),
       scope_chars,
       {scope_chars, scope_long}},
      {"listed clusters C and D",
       pb::Validate(listed),
       pb::ValidateAll(listed),
       listed_c,
       {listed_c, listed_d}},
      {"iam without name and permissions",
       pb::Validate(iam_empty),
       pb::ValidateAll(iam_empty),
       "invalid TestClusterIAMPermissionsRequest.FullName: value is required",
       {"invalid TestClusterIAMPermissionsRequest.FullName: value is required",
        "invalid TestClusterIAMPermissionsRequest.Permissions: value must contain at least 1 "
        "item(s)"}},
      {"iam named Prod",
       pb::Validate(iam_prod),
       pb::ValidateAll(iam_prod),
       "invalid TestClusterIAMPermissionsRequest.FullName: embedded message failed validation | "
       "caused by: invalid FullName.Name: value must be a valid cluster name | caused by: " +
           std::string(kEdge),
       {"invalid TestClusterIAMPermissionsRequest.FullName: embedded message failed validation | "
        "caused by: invalid FullName.Name: value must be a valid cluster name | caused by: " +
        std::string(kEdge)}},
      {"reattach without name, two bad wrappers",
       pb::Validate(reattach),
       pb::ValidateAll(reattach),
       "invalid ClusterReattachRequest.FullName: value is required",
       {"invalid ClusterReattachRequest.FullName: value is required",
        "invalid ClusterReattachRequest.ProxyName: " + opt + kOptLength,
        "invalid ClusterReattachRequest.ImageRegistry: " + opt + kOptEdge}},
      {"manifest without name",
       pb::Validate(manifest),
       pb::ValidateAll(manifest),
       "invalid ClusterManifestGetRequest.FullName: value is required",
       {"invalid ClusterManifestGetRequest.FullName: value is required"}},
      {"apply without cluster",
       pb::Validate(apply_absent),
       pb::ValidateAll(apply_absent),
       "invalid ApplyClusterRequest.Cluster: value is required",
       {"invalid ApplyClusterRequest.Cluster: value is required"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.one.ok());
    EXPECT_EQ(c.one.message(), c.one_text);
    ASSERT_NE(c.one.Find<ValidationError>(), nullptr);
    // Key is true for a failure in a map key; these failures are in field values.
    EXPECT_FALSE(c.one.Find<ValidationError>()->Key());
    const auto* multi = c.all.Find<MultiError>();
    ASSERT_NE(multi, nullptr);
    std::vector<std::string> texts;
    for (const auto& e : multi->AllErrors()) texts.push_back(e.message());
    EXPECT_EQ(texts, c.all_texts);
    std::string joined;
    // The message of a MultiError is its records joined with a semicolon and a space; a single
    // record has no separator, so it reads like the result of Validate.
    for (const auto& t : c.all_texts) joined += (joined.empty() ? "" : "; ") + t;
    EXPECT_EQ(c.all.message(), joined);
  }
}

TEST(ClusterValidatorTest, ErrorNamesAndEmbeddedMultiErrors) {
  const pb::Cluster prod = ClusterNamed("Prod");
  const platform::Status one = pb::Validate(prod);
  const auto* record = one.Find<ValidationError>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->ErrorName(), "ClusterValidationError");
  EXPECT_EQ(record->Field(), "FullName");
  EXPECT_EQ(record->Reason(), "embedded message failed validation");
  const auto* inner = record->Cause().Find<ValidationError>();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->ErrorName(), "FullNameValidationError");
  EXPECT_EQ(inner->Cause().message(), kEdge);
  // The name is the message's name plus a suffix, here MultiError in place of ValidationError. The
  // temporary status lives to the end of the full expression, which covers this chained call.
  EXPECT_EQ(pb::ValidateAll(prod).Find<MultiError>()->ErrorName(), "ClusterMultiError");

  // In all-errors mode the embedded error is the inner message's multi-error.
  pb::ApplyClusterRequest apply;
  // Calling mutable_cluster marks the field as present without filling it. The required rule of
  // the request is then met, and the failure comes from inside the empty cluster, whose full_name
  // is missing.
  apply.mutable_cluster();
  const platform::Status all = pb::ValidateAll(apply);
  const auto* outer = all.Find<MultiError>();
  ASSERT_NE(outer, nullptr);
  ASSERT_EQ(outer->AllErrors().size(), 1u);
  const auto* cause = outer->AllErrors()[0].Find<ValidationError>();
  ASSERT_NE(cause, nullptr);
  ASSERT_NE(cause->Cause().Find<MultiError>(), nullptr);
  EXPECT_EQ(cause->Cause().Find<MultiError>()->ErrorName(), "ClusterMultiError");
  // In first-error mode the embedded cause is the single inner record, with no MultiError between.
  EXPECT_EQ(pb::Validate(apply).message(),
            "invalid ApplyClusterRequest.Cluster: embedded message failed validation | caused by: "
            "invalid Cluster.FullName: value is required");
}

TEST(ClusterValidatorTest, WhatPasses) {
  pb::Cluster no_spec = ClusterNamed("c1");
  EXPECT_TRUE(pb::ValidateAll(no_spec).ok()) << "REQUIRED spec is an annotation only";
  pb::Cluster full = ClusterNamed("c1");
  // REQUIRED on vorthal_namespace is a field behaviour without a validation rule, so clearing it
  // must not fail.
  full.mutable_full_name()->clear_vorthal_namespace();
  auto* status = full.mutable_status();
  // 99 is outside the declared values of Phase, and the node count below is negative; neither
  // field has a rule, so both pass.
  status->set_phase(static_cast<pb::Phase>(99));
  status->set_node_count(-1);
  // A Timestamp's nanos should stay below 1000000000, so 2000000000 is out of range. It must still
  // pass, since conditions has no rule and no range check reaches into the entries. The odd keys,
  // one of them empty, serve the order check at the end as well.
  for (const char* key : {"b", "a", "C", "", "with space", "日本"}) {
    (*status->mutable_conditions())[key].mutable_last_transition_time()->set_nanos(2000000000);
  }
  status->mutable_health_details()->add_etcd_health();
  status->mutable_kubernetes_provider();
  pb::EncryptionKey key;
  // Past the year 9999, the upper end of a Timestamp; EncryptionKey has no rule for it.
  key.mutable_timestamp()->set_seconds(999999999999);

  pb::TestClusterIAMPermissionsRequest iam;
  *iam.mutable_full_name() = Name("c1");
  // min_items counts the entries and does not look at their content, so one empty string is
  // enough.
  iam.add_permissions("");
  // Covers two states that a wrapper can tell apart: absent, and present with an empty value. The
  // optional name rule lets both through.
  pb::ClusterReattachRequest reattach_absent, reattach_empty;
  *reattach_absent.mutable_full_name() = Name("c1");
  reattach_empty = reattach_absent;
  reattach_empty.mutable_proxy_name();
  reattach_empty.mutable_image_registry();
  pb::DeleteClusterRequest del;
  *del.mutable_full_name() = Name("c1");
  pb::DeleteClusterRequest forced = del;
  forced.set_force(true);
  pb::ListClustersRequest list;
  list.mutable_pagination()->set_offset(~0ull);
  list.set_query("anything at all");
  list.mutable_search_scope()->set_name("*");

  // A null message pointer passes in both modes. The casts choose the overload, since a bare
  // nullptr would fit more than one pointer type.
  for (const platform::Status& st :
       {pb::Validate(no_spec), pb::ValidateAll(full), pb::Validate(full), pb::ValidateAll(key),
        pb::ValidateAll(iam), pb::ValidateAll(reattach_absent), pb::ValidateAll(reattach_empty),
        pb::ValidateAll(del), pb::ValidateAll(forced), pb::ValidateAll(list),
        pb::ValidateAll(pb::DeleteClusterResponse()), pb::ValidateAll(pb::ApplyClusterResponse()),
        pb::ValidateAll(pb::TestClusterIAMPermissionsResponse()),
        pb::ValidateAll(pb::ClusterManifestGetResponse()),
        pb::ValidateAll(pb::GetClusterResponse()), pb::ValidateAll(pb::SearchScope()),
        pb::Validate(static_cast<const pb::Cluster*>(nullptr)),
        pb::ValidateAll(static_cast<const pb::Status*>(nullptr)),
        pb::ValidateAll(static_cast<const pb::GetClusterRequest*>(nullptr))}) {
    EXPECT_TRUE(st.ok()) << st.message();
  }
  // An asterisk passes in a search scope and fails in a full name.
  EXPECT_FALSE(pb::Validate(Name("*")).ok());

  // Conditions are visited in ascending byte order of their keys.
  std::vector<std::string> order;
  // A protobuf map has no fixed iteration order, so the entries are sorted before use to give
  // repeatable results.
  for (const auto* e : protoc_gen_validate::validate::SortedEntries(status->conditions())) {
    order.push_back(e->first);
  }
  // Bytes, not letters, decide: the empty key comes first, C (0x43) precedes a (0x61), and 日,
  // whose first byte is 0xE6, comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"", "C", "a", "b", "with space", "日本"}));
}

}  // namespace
}  // namespace api::pkg::proto::user::v1alpha1::cluster
