// The cluster policy package's schema files against the protocol's tables.

#include <gtest/gtest.h>

#include "api/pkg/proto/schematest/package_table.h"
#include "api/pkg/proto/user/v1alpha1/cluster/policy/init.h"
#include "api/pkg/proto/user/v1alpha1/common/policy/init.h"

namespace api::pkg::proto::user::v1alpha1::cluster::policy {
namespace {

using namespace api::pkg::proto::schematest;  // NOLINT: test tables

// Also serves as the prefix for message lookups, as in kPackage + ".Policy", so it carries no
// trailing dot.
const std::string kPackage = "qalm.user.v1alpha1.cluster.policy";

class PolicySchemaTest : public testing::Test {
 protected:
  // The checks below look messages up by name, so the files have to be in the generated pool
  // before a test body runs. The common package goes first because policy.proto imports its file.
  void SetUp() override {
    common::policy::Init();
    Init();
  }
};

TEST_F(PolicySchemaTest, FilesImportsAndDeclarationOrder) {
  // A row holds the file path, its imports, its messages and its services. The first file declares
  // no service, so its last column is left out. Both generated files import policy.proto, which is
  // why that file leads here and in Init.
  const std::vector<FileRow> rows = {
      {"user/v1alpha1/cluster/policy/policy.proto",
       {"core/v1alpha1/object/meta.proto", "core/v1alpha1/resource.proto",
        "validate/validate.proto", "google/api/field_behavior.proto",
        "user/v1alpha1/common/policy/policy.proto"},
       {"Policy", "FullName"}},
      {"user/v1alpha1/cluster/policy/policy_apply.gen.proto",
       {"core/v1alpha1/resource.proto", "google/api/annotations.proto",
        "user/v1alpha1/cluster/policy/policy.proto", "validate/validate.proto"},
       {"ApplyPolicyRequest", "ApplyPolicyResponse"},
       {"PolicyApplyHelper"}},
      {"user/v1alpha1/cluster/policy/policy_server.gen.proto",
       {"google/api/annotations.proto", "user/v1alpha1/cluster/policy/policy.proto",
        "core/v1alpha1/options/options.proto", "core/v1alpha1/resource.proto",
        "validate/validate.proto"},
       {"SearchScope", "GetPolicyRequest", "GetPolicyResponse", "ListPoliciesRequest",
        "ListPoliciesResponse", "CreatePolicyRequest", "CreatePolicyResponse",
        "UpdatePolicyRequest", "UpdatePolicyResponse", "DeletePolicyRequest",
        "DeletePolicyResponse"},
       {"PolicyResourceService"}},
  };
  ExpectFiles(kPackage, rows);
}

// The fifteen rows below are the same fifteen messages that the files test names, two, two and
// eleven by file. A message added to the schema needs an entry in both places.
TEST_F(PolicySchemaTest, FieldsBehavioursAndRules) {
  // Written as the option's printed text, because the tables compare rules as strings; spacing and
  // braces count.
  const std::string required = "{message { required: true }}";
  const std::string scope = "{string { sorvik_search_scope: true }}";
  // A row holds the message name, its fields as "number name type" and, where there are some, the
  // behaviours and rules. Types of this package appear by short name and others by full name; "[]"
  // marks a repeated field. Behaviours such as REQUIRED on vorthal_namespace are annotations and
  // not validation rules: the validator tests leave that field empty and still pass.
  const std::vector<MessageRow> rows = {
      {"Policy",
       "1 type qalm.machinery.v1alpha1.object.Type; 2 full_name FullName; "
       "3 meta qalm.machinery.v1alpha1.object.Meta; 4 spec qalm.user.v1alpha1.common.policy.Spec",
       "full_name IMMUTABLE " + required + "; spec REQUIRED " + required},
      {"FullName",
       "1 org_id string; 2 vorthal_namespace string; 3 cluster_name string; 4 name string",
       "org_id OUTPUT_ONLY; vorthal_namespace REQUIRED; cluster_name {string { cluster_name: "
       "true }}; name {string { sorvik_name: true }}"},
      {"SearchScope", "3 vorthal_namespace string; 4 cluster_name string; 5 name string",
       "vorthal_namespace " + scope + "; cluster_name " + scope + "; name " + scope},
      {"GetPolicyRequest", "1 full_name FullName", "full_name " + required},
      {"GetPolicyResponse", "1 policy Policy"},
      {"ListPoliciesRequest",
       "1 search_scope SearchScope; 2 sort_by string; 3 query string; 4 pagination "
       "qalm.machinery.v1alpha1.options.OffsetPaginationOptions; 5 include_total_count bool"},
      {"ListPoliciesResponse", "1 policies []Policy; 2 total_count uint64"},
      {"CreatePolicyRequest", "1 policy Policy", "policy " + required},
      {"CreatePolicyResponse", "1 policy Policy"},
      {"UpdatePolicyRequest", "1 policy Policy", "policy " + required},
      {"UpdatePolicyResponse", "1 policy Policy"},
      {"DeletePolicyRequest", "1 full_name FullName", "full_name " + required},
      {"DeletePolicyResponse", "1 message string"},
      {"ApplyPolicyRequest", "1 policy Policy", "policy " + required},
      {"ApplyPolicyResponse", "1 policy Policy"},
  };
  ExpectMessages(kPackage, rows);
  // SearchScope numbers its fields from 3 to 5, and the rows above list fields only, so what it
  // reserves needs a check of its own.
  ExpectSearchScopeReserves(kPackage);
}

TEST_F(PolicySchemaTest, ResourceAndServiceOptions) {
  // The options are compared as one printed text, so the order of the printers and methods matters
  // as well as their values. The short name "cp" is also the prefix in PolicyTraits::RID, where it
  // is a separate literal: changing one does not change the other.
  EXPECT_EQ(FindMessage(kPackage + ".Policy")->options().ShortDebugString(),
            "[qalm.machinery.v1alpha1.resource] { plural: \"Policies\" short: \"cp\" printer: "
            "\"Name:full_name.name\" printer: \"Cluster:full_name.cluster_name\" printer: "
            "\"PolicyType:spec.type\" printer: \"PolicyRecipe:spec.recipe\" supported_methods: "
            "GET supported_methods: LIST supported_methods: CREATE supported_methods: UPDATE "
            "supported_methods: DELETE supported_methods: APPLY }");
  // A size of zero rules out even options this program does not recognise, since unknown fields
  // count towards the size.
  EXPECT_EQ(FindMessage(kPackage + ".FullName")->options().ByteSizeLong(), 0u);
  // Both services carry this option; PolicyResourceService has the resource option in front of it.
  const std::string backend = "[qalm.machinery.v1alpha1.backend_server]: \"\"";
  // The path templates are the ones routes.cc compiles, so a changed path has to be edited in the
  // schema, in routes.cc and in the tests' tables. Create, Update and Apply send the whole message
  // as body "*", which is why routes.cc builds filters just for Get, List and Delete.
  ExpectServices(
      kPackage,
      {
          {"PolicyResourceService",
           "[qalm.machinery.v1alpha1.resource_server_for]: \"Policy\" " + backend,
           "Get(GetPolicyRequest) returns (GetPolicyResponse) {[google.api.http] { get: "
           "\"/v1alpha1/clusters/{full_name.cluster_name}/policies/{full_name.name}\" }}; "
           "List(ListPoliciesRequest) returns (ListPoliciesResponse) {[google.api.http] { get: "
           "\"/v1alpha1/clusters/{search_scope.cluster_name}/policies\" }}; "
           "Create(CreatePolicyRequest) returns (CreatePolicyResponse) {[google.api.http] { post: "
           "\"/v1alpha1/clusters/{policy.full_name.cluster_name}/policies\" body: \"*\" }}; "
           "Update(UpdatePolicyRequest) returns (UpdatePolicyResponse) {[google.api.http] { put: "
           "\"/v1alpha1/clusters/{policy.full_name.cluster_name}/policies/"
           "{policy.full_name.name}\" "
           "body: \"*\" }}; Delete(DeletePolicyRequest) returns (DeletePolicyResponse) "
           "{[google.api.http] { delete: "
           "\"/v1alpha1/clusters/{full_name.cluster_name}/policies/{full_name.name}\" }}"},
          {"PolicyApplyHelper", backend,
           "Apply(ApplyPolicyRequest) returns (ApplyPolicyResponse) {[google.api.http] { post: "
           "\"/v1alpha1/clusters/{policy.full_name.cluster_name}/policies:apply\" body: \"*\" }}"},
      });
}

}  // namespace
}  // namespace api::pkg::proto::user::v1alpha1::cluster::policy
