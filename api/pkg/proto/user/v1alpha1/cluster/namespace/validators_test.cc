// The namespace package's validators, with exact texts in both modes, and
// the wire form of a watch response.

#include <gtest/gtest.h>

#include "api/pkg/proto/schematest/bytes.h"
#include "api/pkg/proto/schematest/validation.h"
#include "pb/user/v1alpha1/cluster/namespace/namespace.pb.validate.h"
#include "pb/user/v1alpha1/cluster/namespace/namespace_apply.gen.pb.validate.h"
#include "pb/user/v1alpha1/cluster/namespace/namespace_iam.gen.pb.validate.h"
#include "pb/user/v1alpha1/cluster/namespace/namespace_server.gen.pb.validate.h"
#include "protoc-gen-validate/validate/errors.h"

namespace api::pkg::proto::user::v1alpha1::cluster::namespace_ {
namespace {

namespace pb = ::qalm::user::v1alpha1::cluster::namespace_;
using protoc_gen_validate::validate::MultiError;

using namespace api::pkg::proto::schematest;  // NOLINT: validator texts

// A failed cluster name is reported as this general text followed by the particular reason, so
// expectations append the reason to it.
const std::string kClusterName = "value must be a valid cluster name | caused by: ";

// Leaves org_id and vorthal_namespace unset, since the validator does not ask for them.
pb::FullName Name(const std::string& cluster, const std::string& name) {
  pb::FullName n;
  n.set_cluster_name(cluster);
  n.set_name(name);
  return n;
}

// A namespace with just enough set to pass: a full name and a spec with a workspace name. Tests
// copy it and spoil one part.
pb::Namespace Valid() {
  pb::Namespace ns;
  *ns.mutable_full_name() = Name("east", "web");
  ns.mutable_spec()->set_workspace_name("team-a");
  return ns;
}

// Validate stops at the first violation and ValidateAll collects them all. Each case gives both
// results, the records expected in field order and, where needed, a separate text for the first
// mode.
TEST(NamespaceValidatorTest, RecordsInOrderInBothModes) {
  pb::Namespace empty;
  // Each field breaks a different rule: the capital in East stands at the edge of the cluster
  // name, and the underscore in w_b stands inside the name.
  pb::FullName both_bad = Name("East", "w_b");
  pb::Namespace holding_bad;
  *holding_bad.mutable_full_name() = both_bad;
  // A single letter is a valid workspace name, so the full name is the only part of this message
  // that fails.
  holding_bad.mutable_spec()->set_workspace_name("a");
  pb::SearchScope scope;
  scope.set_vorthal_namespace("a b");
  scope.set_cluster_name("a/b");
  scope.set_name("a b");
  scope.set_workspace_name("a/b");
  // The spec is missing one level down, so the error of the namespace has to arrive wrapped in
  // that of the request.
  pb::ApplyNamespaceRequest apply_no_spec;
  *apply_no_spec.mutable_namespace_()->mutable_full_name() = Name("east", "web");
  pb::TestNamespaceIAMPermissionsRequest iam_empty;
  pb::TestNamespaceIAMPermissionsRequest iam_upper;
  *iam_upper.mutable_full_name() = Name("East", "web");
  iam_upper.add_permissions("namespaces.get");
  pb::ListNamespacesRequest list_long;
  // The letters are all allowed, so 254 of them can fail only the length rule.
  list_long.mutable_search_scope()->set_cluster_name(std::string(254, 'a'));
  pb::ListNamespacesResponse listed;
  // Four valid namespaces, of which the last two are then spoiled. The errors must name indexes 2
  // and 3, counted from zero, which shows that the valid ones before them are passed over but
  // still counted.
  for (int i = 0; i < 4; ++i) *listed.add_namespaces() = Valid();
  listed.mutable_namespaces(2)->mutable_spec()->set_workspace_name("C");
  listed.mutable_namespaces(3)->mutable_spec()->set_workspace_name("D");
  pb::Spec euro;
  euro.set_workspace_name("a€");  // a multi-byte last character is tested as an inner one

  const std::string cluster_edge =
      "invalid FullName.ClusterName: " + kClusterName +
      "only alphanumeric characters are allowed at start and end of cluster name";
  const std::string name_inner = "invalid FullName.Name: " + kQalmName + kNameInner;
  // The percent sign stands for the list index, which at() fills in with one character, so it
  // serves indexes 0 to 9. For example at('2') gives a text that starts with
  // ListNamespacesResponse.Namespaces[2].
  const std::string listed_at = "invalid ListNamespacesResponse.Namespaces[%]: " + kEmbedded +
                                "invalid Namespace.Spec: " + kEmbedded +
                                "invalid Spec.WorkspaceName: " + kQalmName + kNameEdge;
  auto at = [&](char index) {
    std::string s = listed_at;
    s[s.find('%')] = index;
    return s;
  };
  // The case of the namespace holding a bad full name needs the extra last text. In collecting
  // mode both errors of the full name are joined by "; " inside one record, while the first mode
  // stops within the full name and reports the cluster name alone. Elsewhere the first record
  // already equals what Validate returns.
  ExpectValidationCases({
      {"namespace without full name and spec",
       pb::Validate(empty),
       pb::ValidateAll(empty),
       {"invalid Namespace.FullName: value is required",
        "invalid Namespace.Spec: value is required"}},
      {"full name with both fields bad",
       pb::Validate(both_bad),
       pb::ValidateAll(both_bad),
       {cluster_edge, name_inner}},
      {"namespace holding it",
       pb::Validate(holding_bad),
       pb::ValidateAll(holding_bad),
       {"invalid Namespace.FullName: " + kEmbedded + cluster_edge + "; " + name_inner},
       "invalid Namespace.FullName: " + kEmbedded + cluster_edge},
      {"search scope with four bad fields",
       pb::Validate(scope),
       pb::ValidateAll(scope),
       {"invalid SearchScope.VorthalNamespace: " + kScope + kScopeChars,
        "invalid SearchScope.ClusterName: " + kScope + kScopeChars,
        "invalid SearchScope.Name: " + kScope + kScopeChars,
        "invalid SearchScope.WorkspaceName: " + kScope + kScopeChars}},
      {"apply without spec",
       pb::Validate(apply_no_spec),
       pb::ValidateAll(apply_no_spec),
       {"invalid ApplyNamespaceRequest.Namespace: " + kEmbedded +
        "invalid Namespace.Spec: value is required"}},
      {"iam without name and permissions",
       pb::Validate(iam_empty),
       pb::ValidateAll(iam_empty),
       {"invalid TestNamespaceIAMPermissionsRequest.FullName: value is required",
        "invalid TestNamespaceIAMPermissionsRequest.Permissions: value must contain at least 1 "
        "item(s)"}},
      {"iam with an upper-case cluster",
       pb::Validate(iam_upper),
       pb::ValidateAll(iam_upper),
       {"invalid TestNamespaceIAMPermissionsRequest.FullName: " + kEmbedded + cluster_edge}},
      {"list with a long cluster name",
       pb::Validate(list_long),
       pb::ValidateAll(list_long),
       {"invalid ListNamespacesRequest.SearchScope: " + kEmbedded +
        "invalid SearchScope.ClusterName: " + kScope + kScopeLength}},
      {"listed namespaces 2 and 3",
       pb::Validate(listed),
       pb::ValidateAll(listed),
       {at('2'), at('3')}},
      {"workspace name ending in a euro sign",
       pb::Validate(euro),
       pb::ValidateAll(euro),
       {"invalid Spec.WorkspaceName: " + kQalmName + kNameInner}},
  });
}

TEST(NamespaceValidatorTest, WhatPasses) {
  pb::Namespace ns = Valid();
  // Neither field has a validation rule, so an empty value passes, even though the schema marks
  // vorthal_namespace as REQUIRED.
  ns.mutable_full_name()->clear_org_id();
  ns.mutable_full_name()->clear_vorthal_namespace();
  auto* status = ns.mutable_status();
  // The schema declares phases 0 to 5, and no rule limits the field to them, so 9 passes here and
  // in the list. Indexing the conditions map below inserts an empty condition under each key,
  // which passes as well.
  status->set_phase(static_cast<pb::Status_Phase>(9));
  status->add_available_phases(static_cast<pb::Status_Phase>(9));
  (*status->mutable_conditions())["b"];
  (*status->mutable_conditions())["a"];
  pb::TestNamespaceIAMPermissionsRequest iam;
  *iam.mutable_full_name() = Name("east", "web");
  // The rule on permissions counts the items and does not look at their text, so one empty string
  // is enough.
  iam.add_permissions("");
  pb::SearchScope scope;
  scope.set_cluster_name("*");
  pb::WatchNamespacesResponse deleted;
  *deleted.mutable_namespace_() = Valid();
  deleted.set_event_type(qalm::machinery::v1alpha1::event::DELETE);
  pb::WatchNamespacesResponse unknown;
  unknown.set_event_type(static_cast<qalm::machinery::v1alpha1::event::Type>(99));
  pb::DeleteNamespaceResponse deleted_text;
  deleted_text.set_message("anything");
  // Messages without required parts pass when empty, and a null message passes too, in both modes.
  // The required rule sits on the apply request, so an apply response without a namespace is
  // accepted.
  for (const platform::Status& st :
       {pb::ValidateAll(ns), pb::ValidateAll(iam), pb::ValidateAll(scope), pb::ValidateAll(deleted),
        pb::ValidateAll(unknown), pb::ValidateAll(deleted_text),
        pb::ValidateAll(pb::ApplyNamespaceResponse()), pb::ValidateAll(pb::SearchScope()),
        pb::ValidateAll(pb::TestNamespaceIAMPermissionsResponse()),
        pb::ValidateAll(static_cast<const pb::Namespace*>(nullptr)),
        pb::Validate(static_cast<const pb::Status*>(nullptr))}) {
    EXPECT_TRUE(st.ok()) << st.message();
  }
  // An asterisk passes in a search scope and fails in a full name.
  EXPECT_FALSE(pb::Validate(Name("*", "web")).ok());
}

TEST(NamespaceWireTest, WatchResponseBytes) {
  pb::WatchNamespacesResponse r;
  r.mutable_namespace_()->mutable_full_name()->set_name("web");
  r.set_event_type(qalm::machinery::v1alpha1::event::DELETE);
  // The lengths add up from the inside: the name takes 2 + 3 = 5 bytes, and the full name around
  // it 2 + 5 = 7.
  const std::string want = Bytes({
      0x0a, 0x07,                 // 1 namespace
      0x12, 0x05,                 //   2 full_name
      0x22, 0x03, 'w', 'e', 'b',  //     4 name
      0x10, 0x03,                 // 2 event_type DELETE
  });
  EXPECT_EQ(r.SerializeAsString(), want);
  pb::WatchNamespacesResponse back;
  // The value 99 is below 128, so it fits in the single byte 0x63. It has no name in the enum but
  // is kept and written back unchanged, and the namespace stays absent.
  ASSERT_TRUE(back.ParseFromString(Bytes({0x10, 0x63})));  // event type 99
  EXPECT_EQ(back.event_type(), 99);
  EXPECT_FALSE(back.has_namespace_());
  EXPECT_EQ(back.SerializeAsString(), Bytes({0x10, 0x63}));

  // status { phase: 9, available_phases: [4, 9] } keeps the unknown phase.
  const std::string status = Bytes({0x08, 0x09, 0x1a, 0x02, 0x04, 0x09});
  pb::Status st;
  ASSERT_TRUE(st.ParseFromString(status));
  EXPECT_EQ(st.phase(), 9);
  ASSERT_EQ(st.available_phases_size(), 2);
  EXPECT_EQ(st.available_phases(1), 9);
  EXPECT_EQ(st.SerializeAsString(), status);
  // The validator agrees with the wire form: a status that carries an undeclared phase is still
  // valid, so a reader with an older schema can accept it.
  EXPECT_TRUE(pb::ValidateAll(st).ok());
}

}  // namespace
}  // namespace api::pkg::proto::user::v1alpha1::cluster::namespace_
