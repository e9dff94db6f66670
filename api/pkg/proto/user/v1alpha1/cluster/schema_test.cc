// The cluster package's schema files against the protocol's tables: files,
// imports, declaration order, fields, behaviours, rules, options, routes.

#include <gtest/gtest.h>

#include "api/pkg/proto/schematest/package_table.h"
#include "api/pkg/proto/user/v1alpha1/cluster/init.h"
#include "api/pkg/proto/user/v1alpha1/common/cluster/init.h"
#include "pb/core/v1alpha1/resource.pb.h"
#include "pb/google/api/annotations.pb.h"
#include "pb/user/v1alpha1/cluster/cluster.pb.h"
#include "pb/user/v1alpha1/cluster/cluster_server.gen.pb.h"

namespace api::pkg::proto::user::v1alpha1::cluster {
namespace {

using namespace api::pkg::proto::schematest;  // NOLINT: test tables
namespace pb = ::qalm::user::v1alpha1::cluster;
namespace machinery = ::qalm::machinery::v1alpha1;
using google::protobuf::DescriptorPool;

const std::string kPackage = "qalm.user.v1alpha1.cluster";

class ClusterSchemaTest : public testing::Test {
 protected:
  void SetUp() override {
    common::cluster::Init();
    Init();
  }
  static const google::protobuf::FileDescriptor* File(const std::string& path) {
    return DescriptorPool::generated_pool()->FindFileByName(path);
  }
  // gtest's ASSERT macros work only in functions that return void, so a missing message is
  // recorded here with EXPECT_NE and null still goes back to the caller.
  static const google::protobuf::Descriptor* Message(const std::string& name) {
    const auto* d = FindMessage(kPackage + "." + name);
    EXPECT_NE(d, nullptr) << name;
    return d;
  }
};

TEST_F(ClusterSchemaTest, FilesImportsAndDeclarationOrder) {
  // A row holds the file path, its imports, top-level messages, services and enums, with trailing
  // empty lists left out. Lists follow the declaration order in the proto file, so moving a
  // message or an import there means moving it here. cluster.proto has no service and needs the
  // explicit empty list to reach the enum column.
  const std::vector<FileRow> rows = {
      {"user/v1alpha1/cluster/cluster.proto",
       {"core/v1alpha1/object/meta.proto", "core/v1alpha1/resource.proto",
        "core/v1alpha1/status/condition.proto", "user/v1alpha1/common/cluster/health.proto",
        "user/v1alpha1/common/cluster/providers.proto", "validate/validate.proto",
        "google/api/field_behavior.proto", "google/protobuf/timestamp.proto"},
       {"Cluster", "FullName", "EncryptionKey", "Spec", "Status"},
       {},
       {"Phase", "Type"}},
      {"user/v1alpha1/cluster/cluster_server.gen.proto",
       {"google/api/annotations.proto", "user/v1alpha1/cluster/cluster.proto",
        "core/v1alpha1/options/options.proto", "core/v1alpha1/resource.proto",
        "validate/validate.proto"},
       {"SearchScope", "GetClusterRequest", "GetClusterResponse", "ListClustersRequest",
        "ListClustersResponse", "CreateClusterRequest", "CreateClusterResponse",
        "UpdateClusterRequest", "UpdateClusterResponse", "DeleteClusterRequest",
        "DeleteClusterResponse"},
       {"ClusterResourceService"}},
      {"user/v1alpha1/cluster/cluster_apply.gen.proto",
       {"core/v1alpha1/resource.proto", "google/api/annotations.proto",
        "user/v1alpha1/cluster/cluster.proto", "validate/validate.proto"},
       {"ApplyClusterRequest", "ApplyClusterResponse"},
       {"ClusterApplyHelper"}},
      {"user/v1alpha1/cluster/cluster_iam.gen.proto",
       {"google/api/annotations.proto", "user/v1alpha1/cluster/cluster.proto",
        "core/v1alpha1/policy/iampolicy.proto", "core/v1alpha1/resource.proto",
        "validate/validate.proto"},
       {"TestClusterIAMPermissionsRequest", "TestClusterIAMPermissionsResponse"},
       {"ClusterIAMPolicy"}},
      {"user/v1alpha1/cluster/cluster_helper.proto",
       {"google/api/annotations.proto", "user/v1alpha1/cluster/cluster.proto",
        "validate/validate.proto", "google/protobuf/wrappers.proto"},
       {"ClusterReattachRequest", "ClusterReattachResponse", "ClusterManifestGetRequest",
        "ClusterManifestGetResponse"},
       {"ClusterReattachHelper", "ClusterManifestHelper"}},
  };
  ExpectFiles(kPackage, rows);
  // protobuf turns a map field into a nested entry message marked map_entry. conditions is the one
  // map in Status, so exactly one nested type, ConditionsEntry, is expected; the file rows list
  // top-level messages and do not show it.
  const auto* status = pb::Status::descriptor();
  ASSERT_EQ(status->nested_type_count(), 1);
  EXPECT_EQ(status->nested_type(0)->full_name(), kPackage + ".Status.ConditionsEntry");
  EXPECT_TRUE(status->nested_type(0)->options().map_entry());
}

TEST_F(ClusterSchemaTest, FieldsBehavioursAndRules) {
  // Types from this package are written by their short name in the rows, while types from other
  // packages are written in full, so the common cluster types need this prefix.
  const std::string common = "qalm.user.v1alpha1.common.cluster.";
  // The second column lists fields as number, name and type, with [] before a repeated type. The
  // third gives, by field, the behaviour word and then the validation rule in braces; an empty
  // string means that no field has either. For example, name REQUIRED {string { cluster_name: true
  // }} on FullName is one behaviour and one rule, whereas org_id has neither and is left out.
  const std::vector<MessageRow> rows = {
      {"Cluster",
       "1 type qalm.machinery.v1alpha1.object.Type; 2 full_name FullName; "
       "3 meta qalm.machinery.v1alpha1.object.Meta; 4 spec Spec; 5 status Status",
       "full_name IMMUTABLE {message { required: true }}; spec REQUIRED; status OUTPUT_ONLY"},
      {"FullName", "1 org_id string; 2 vorthal_namespace string; 3 name string",
       "vorthal_namespace REQUIRED; name REQUIRED {string { cluster_name: true }}"},
      {"EncryptionKey", "1 PublicKeyPem string; 2 timestamp google.protobuf.Timestamp", ""},
      {"Spec", "1 project_id string; 2 proxy_name string; 3 image_registry string",
       "project_id REQUIRED; proxy_name {string { sorvik_name_optional: true }}; "
       "image_registry {string { sorvik_name_optional: true }}"},
      {"Status",
       "1 phase Phase; 2 health " + common + "Health; 3 conditions map<string, " +
           "qalm.machinery.v1alpha1.status.Condition>; 4 type Type; 5 installer_link string; " +
           "6 kube_server_version string; 7 allocated_memory " + common +
           "ResourceAllocation; 8 allocated_cpu " + common +
           "ResourceAllocation; 9 node_count int64; 10 health_details " + common +
           "HealthInfo; 11 kubernetes_provider " + common + "KubernetesProvider",
       ""},
      {"SearchScope", "3 vorthal_namespace string; 4 name string",
       "vorthal_namespace {string { sorvik_search_scope: true }}; "
       "name {string { sorvik_search_scope: true }}"},
      {"GetClusterRequest", "1 full_name FullName", "full_name {message { required: true }}"},
      {"GetClusterResponse", "1 cluster Cluster", ""},
      {"ListClustersRequest",
       "1 search_scope SearchScope; 2 sort_by string; 3 query string; 4 pagination "
       "qalm.machinery.v1alpha1.options.OffsetPaginationOptions; 5 include_total_count bool",
       ""},
      {"ListClustersResponse", "1 clusters []Cluster; 2 total_count uint64", ""},
      {"CreateClusterRequest", "1 cluster Cluster", "cluster {message { required: true }}"},
      {"CreateClusterResponse", "1 cluster Cluster", ""},
      {"UpdateClusterRequest", "1 cluster Cluster", "cluster {message { required: true }}"},
      {"UpdateClusterResponse", "1 cluster Cluster", ""},
      {"DeleteClusterRequest", "1 full_name FullName; 2 force bool",
       "full_name {message { required: true }}"},
      {"DeleteClusterResponse", "1 message string", ""},
      {"ApplyClusterRequest", "1 cluster Cluster", "cluster {message { required: true }}"},
      {"ApplyClusterResponse", "1 cluster Cluster", ""},
      {"TestClusterIAMPermissionsRequest", "1 full_name FullName; 2 permissions []string",
       "full_name {message { required: true }}; permissions {repeated { min_items: 1 }}"},
      {"TestClusterIAMPermissionsResponse", "1 permissions []string; 2 uid string", ""},
      {"ClusterReattachRequest",
       "1 full_name FullName; 2 proxy_name google.protobuf.StringValue; "
       "3 image_registry google.protobuf.StringValue",
       "full_name {message { required: true }}; proxy_name {string { sorvik_name_optional: true "
       "}}; image_registry {string { sorvik_name_optional: true }}"},
      {"ClusterReattachResponse", "1 cluster Cluster", ""},
      {"ClusterManifestGetRequest", "1 full_name FullName",
       "full_name {message { required: true }}"},
      {"ClusterManifestGetResponse", "1 manifest string", ""},
  };
  ExpectMessages(kPackage, rows);
  // The default JSON name drops underscores and capitalises the letter after them, leaving other
  // letters alone. PublicKeyPem has no underscore, so its capital P survives, where lowerCamelCase
  // would give publicKeyPem.
  EXPECT_EQ(pb::EncryptionKey::descriptor()->field(0)->json_name(), "PublicKeyPem");

  // The field rows cannot express reserved entries, so SearchScope, whose fields start at number
  // 3, gets a check of its own.
  ExpectSearchScopeReserves(kPackage);
}

TEST_F(ClusterSchemaTest, EnumsAndTheirMaps) {
  // An enum value travels as its number, so a renumbered entry would change the meaning of
  // messages already encoded even if the names stayed.
  ExpectEnum(kPackage + ".Phase", {{0, "PHASE_UNSPECIFIED"},
                                   {1, "PENDING"},
                                   {2, "PROCESSING"},
                                   {3, "CREATING"},
                                   {4, "READY"},
                                   {5, "DELETING"},
                                   {6, "ERROR"},
                                   {7, "DETACHING"},
                                   {8, "UPGRADING"},
                                   {9, "UPGRADE_FAILED"},
                                   {10, "UPDATING"},
                                   {11, "OVER_LIMIT"},
                                   {12, "READY_TO_ATTACH"},
                                   {13, "ATTACH_COMPLETE"}});
  ExpectEnum(kPackage + ".Type", {{0, "TYPE_UNSPECIFIED"},
                                  {1, "ATTACHED"},
                                  {2, "PROVISIONED"},
                                  {3, "EBRISK_SERVICE"},
                                  {4, "EBRISK"},
                                  {5, "ADOPTED"}});
  EXPECT_EQ(pb::Type_Name(pb::ADOPTED), "ADOPTED");
  // 5 is the highest number in Type. The cast to 6 is a value without a name, and Type_Name
  // answers with an empty string.
  EXPECT_EQ(pb::Type_Name(static_cast<pb::Type>(6)), "");
  pb::Type t;
  EXPECT_TRUE(pb::Type_Parse("EBRISK_SERVICE", &t));
  EXPECT_EQ(t, pb::EBRISK_SERVICE);
  // Parsing is case sensitive and takes the declared name, so the lowercase spelling is refused.
  EXPECT_FALSE(pb::Type_Parse("ebrisk", &t));
}

TEST_F(ClusterSchemaTest, ResourceAndServiceOptions) {
  const auto& res = pb::Cluster::descriptor()->options().GetExtension(machinery::resource);
  // Builds the expected option by hand. The printer and supported_methods calls add to repeated
  // fields, whose order counts in the comparison below, so keep DELETE before APPLY and UPDATE
  // last.
  machinery::Resource want;
  want.set_plural("Clusters");
  // The accessor ends in an underscore because short is a C++ keyword.
  want.set_short_("c");
  want.set_iam(true);
  want.add_printer("Name:full_name.name");
  want.add_printer("Labels:meta.labels");
  for (auto m : {machinery::CREATE, machinery::GET, machinery::LIST, machinery::DELETE,
                 machinery::APPLY, machinery::UPDATE}) {
    want.add_supported_methods(m);
  }
  want.set_force_delete(true);
  // Comparing the serialized bytes covers the whole option at once, including a field set on the
  // real one that this test does not mention.
  EXPECT_EQ(res.SerializeAsString(), want.SerializeAsString()) << res.ShortDebugString();
  // The resource option belongs to Cluster; these samples check that its component messages and a
  // request message do not carry it.
  for (const char* m : {"FullName", "Spec", "Status", "SearchScope", "ApplyClusterRequest"}) {
    EXPECT_FALSE(Message(m)->options().HasExtension(machinery::resource)) << m;
  }

  struct Row {
    std::string service;
    // An unset optional means the service must not carry the extension, while an empty string
    // means it is present with an empty value. ClusterApplyHelper has backend_server set to an
    // empty string; ClusterReattachHelper has none.
    std::optional<std::string> resource_server_for, backend_server;
  };
  const std::vector<Row> rows = {
      {"ClusterResourceService", "Cluster", ""},
      {"ClusterApplyHelper", std::nullopt, ""},
      {"ClusterIAMPolicy", std::nullopt, ""},
      {"ClusterReattachHelper", std::nullopt, std::nullopt},
      {"ClusterManifestHelper", std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.service);
    const auto* s = DescriptorPool::generated_pool()->FindServiceByName(kPackage + "." + r.service);
    ASSERT_NE(s, nullptr);
    const auto& o = s->options();
    // Presence is compared before the value, because GetExtension on an absent extension returns a
    // default value and so cannot tell absent from present.
    ASSERT_EQ(o.HasExtension(machinery::resource_server_for), r.resource_server_for.has_value());
    if (r.resource_server_for) {
      EXPECT_EQ(o.GetExtension(machinery::resource_server_for), *r.resource_server_for);
    }
    ASSERT_EQ(o.HasExtension(machinery::backend_server), r.backend_server.has_value());
    if (r.backend_server) {
      EXPECT_EQ(o.GetExtension(machinery::backend_server), *r.backend_server);
    }
    EXPECT_FALSE(o.HasExtension(machinery::resource_helper_for));
  }
}

TEST_F(ClusterSchemaTest, MethodsAndHttpRules) {
  struct Row {
    int index;  // in its service
    std::string method, input, output, verb, path, body;
  };
  // Each row gives the method's place in its service, names relative to kPackage, the HTTP verb as
  // the field name in google.api.HttpRule, the path template and the body. A body of * maps the
  // HTTP body to the request; the empty body of Get, List, Delete and GetManifest leaves the
  // fields outside the path to query parameters. These are the same four bindings that have a
  // filter in the routes.
  const std::vector<Row> rows = {
      {0, "ClusterResourceService.Get", "GetClusterRequest", "GetClusterResponse", "get",
       "/v1alpha1/clusters/{full_name.name}", ""},
      {1, "ClusterResourceService.List", "ListClustersRequest", "ListClustersResponse", "get",
       "/v1alpha1/clusters", ""},
      {2, "ClusterResourceService.Create", "CreateClusterRequest", "CreateClusterResponse", "post",
       "/v1alpha1/clusters", "*"},
      {3, "ClusterResourceService.Update", "UpdateClusterRequest", "UpdateClusterResponse", "put",
       "/v1alpha1/clusters/{cluster.full_name.name}", "*"},
      {4, "ClusterResourceService.Delete", "DeleteClusterRequest", "DeleteClusterResponse",
       "delete", "/v1alpha1/clusters/{full_name.name}", ""},
      {0, "ClusterApplyHelper.Apply", "ApplyClusterRequest", "ApplyClusterResponse", "post",
       "/v1alpha1/clusters:apply", "*"},
      {0, "ClusterIAMPolicy.TestPermissions", "TestClusterIAMPermissionsRequest",
       "TestClusterIAMPermissionsResponse", "post",
       "/v1alpha1/clusters:iam/{full_name.name}/testPermissions", "*"},
      {0, "ClusterReattachHelper.Reattach", "ClusterReattachRequest", "ClusterReattachResponse",
       "post", "/v1alpha1/clusters:reattach/{full_name.name}", "*"},
      {0, "ClusterManifestHelper.GetManifest", "ClusterManifestGetRequest",
       "ClusterManifestGetResponse", "get", "/v1alpha1/clusters:manifest/{full_name.name}", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method);
    const auto* m = DescriptorPool::generated_pool()->FindMethodByName(kPackage + "." + r.method);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->index(), r.index);
    // rfind with position 0 can match just at the start, so this is a prefix test:
    // ClusterResourceService rows expect five methods and the other services one. An added method
    // fails here even without a row of its own.
    EXPECT_EQ(m->service()->method_count(),
              r.method.rfind("ClusterResourceService", 0) == 0 ? 5 : 1);
    EXPECT_EQ(m->input_type()->full_name(), kPackage + "." + r.input);
    EXPECT_EQ(m->output_type()->full_name(), kPackage + "." + r.output);
    EXPECT_FALSE(m->client_streaming() || m->server_streaming());
    const auto& http = m->options().GetExtension(google::api::http);
    // The verb is looked up as a field so that one loop serves get, put, post and delete. These
    // fields form a oneof in HttpRule: if the schema used post where the row says get, reading get
    // would give an empty string and the path comparison would fail.
    const auto* pattern = http.GetDescriptor()->FindFieldByName(r.verb);
    ASSERT_NE(pattern, nullptr);
    EXPECT_EQ(http.GetReflection()->GetString(http, pattern), r.path);
    EXPECT_EQ(http.body(), r.body);
    EXPECT_EQ(http.response_body(), "");
    // An additional binding would be a second URL for the method, for which the rows here have no
    // column.
    EXPECT_EQ(http.additional_bindings_size(), 0);
  }
}

TEST_F(ClusterSchemaTest, EveryFileIsInTheGeneratedPoolAfterInit) {
  // The common cluster files belong here too: the import rows name just health.proto and
  // providers.proto of the five, and the pool must hold the others as well.
  for (const char* path :
       {"user/v1alpha1/cluster/cluster.proto", "user/v1alpha1/cluster/cluster_apply.gen.proto",
        "user/v1alpha1/cluster/cluster_helper.proto", "user/v1alpha1/cluster/cluster_iam.gen.proto",
        "user/v1alpha1/cluster/cluster_server.gen.proto",
        "user/v1alpha1/common/cluster/cluster.proto", "user/v1alpha1/common/cluster/health.proto",
        "user/v1alpha1/common/cluster/network_options.proto",
        "user/v1alpha1/common/cluster/provider_options.proto",
        "user/v1alpha1/common/cluster/providers.proto"}) {
    EXPECT_NE(File(path), nullptr) << path;
  }
}

}  // namespace
}  // namespace api::pkg::proto::user::v1alpha1::cluster
