// The common cluster package's schema files against the protocol's tables:
// files, imports, declaration order and places, fields, behaviours, rules.

#include <gtest/gtest.h>

#include "api-machinery/pkg/proto/enum_text.h"
#include "api/pkg/proto/schematest/package_table.h"
#include "api/pkg/proto/user/v1alpha1/common/cluster/init.h"
#include "pb/user/v1alpha1/common/cluster/cluster.pb.h"
#include "pb/user/v1alpha1/common/cluster/health.pb.h"
#include "pb/user/v1alpha1/common/cluster/provider_options.pb.h"
#include "pb/user/v1alpha1/common/cluster/providers.pb.h"

namespace api::pkg::proto::user::v1alpha1::common::cluster {
namespace {

using namespace api::pkg::proto::schematest;  // NOLINT: test tables
namespace pb = ::qalm::user::v1alpha1::common::cluster;
using api_machinery::pkg::proto::EnumText;

// Full names are built by appending to this, with a dot before each message or enum and another
// before a nested type, as in kPackage + ".Status.Phase".
const std::string kPackage = "qalm.user.v1alpha1.common.cluster";

// Runs Init before each test, so the five schema files are built and linked in before anything is
// looked up by name. This matters most for network_options.proto, whose generated header is not
// included here: its message is reached only through its name in the tables.
class CommonClusterSchemaTest : public testing::Test {
 protected:
  void SetUp() override { Init(); }
};

// Each row gives a file's path, its imports, its messages, its services and, last, its enums. A
// row that ends after the fourth list declares no top-level enum; enums nested in a message are
// checked at the end of this test instead. Lists are written in declaration order, so moving a
// message within its schema file means moving it here and adjusting the index checks below.
TEST_F(CommonClusterSchemaTest, FilesImportsAndDeclarationOrder) {
  // No file declares a service.
  const std::vector<FileRow> rows = {
      {"user/v1alpha1/common/cluster/cluster.proto",
       {"core/v1alpha1/status/condition.proto", "core/v1alpha1/resource.proto",
        "validate/validate.proto", "google/api/field_behavior.proto"},
       {"Status", "GRVOstrelVMConfig", "GRVOstrelWorkspace", "AdvancedConfig",
        "AdvancedConfigOption"},
       {}},
      {"user/v1alpha1/common/cluster/health.proto",
       {"google/protobuf/timestamp.proto"},
       {"ResourceAllocation", "HealthInfo", "ComponentHealth"},
       {},
       {"Health"}},
      {"user/v1alpha1/common/cluster/network_options.proto", {}, {"NetworkOptions"}, {}},
      {"user/v1alpha1/common/cluster/provider_options.proto",
       {"validate/validate.proto", "google/api/field_behavior.proto",
        "user/v1alpha1/common/cluster/cluster.proto"},
       {"AWSProviderOptions",
        "AWSRegionalOptions",
        "AWSZoneOptions",
        "AWSVPCOptions",
        "AWSAccountAccessStatus",
        "AWSSubnetOptions",
        "Version",
        "VersionOsOptions",
        "GRVServiceOstrelOptions",
        "VirtualMachineClass",
        "StorageClass",
        "VirtualMachineImage",
        "GRVOstrelOptions",
        "GRVOstrelIXOOptions",
        "GRVOstrelInstanceType",
        "GRVOstrelDatacenterOptions",
        "GRVOstrelFolders",
        "GRVOstrelDatastores",
        "GRVOstrelResourcePools",
        "GRVOstrelNetworks",
        "GRVOstrelReleases",
        "GRVOstrelTemplates",
        "GRVAzureOptions",
        "GRVAzureSubscriptions",
        "GRVAzureRegionalOptions",
        "GRVAzureResourceGroupOptions",
        "GRVAzureVNetOptions",
        "GRVAzureSubnetOptions",
        "GRVAzureRelease",
        "GRVAzureReleaseOSOptions",
        "GRVAzureInstanceOptions",
        "GRVServiceOstrelVolume"},
       {}},
      {"user/v1alpha1/common/cluster/providers.proto",
       {},
       {"KubernetesProvider"},
       {},
       {"InfrastructureProvider", "KubernetesProviderType"}},
  };
  // Compares the built files with the table; the checks after it pin single positions and nested
  // types directly on the generated descriptors.
  ExpectFiles(kPackage, rows);
  // Places of the catalogues' first and last messages.
  EXPECT_EQ(pb::GRVServiceOstrelOptions::descriptor()->index(), 8);
  // index() counts top-level messages of one file from zero. The eight messages from
  // AWSProviderOptions to VersionOsOptions take 0 to 7, so the next group starts at 8 and its four
  // messages end here at 11.
  EXPECT_EQ(pb::VirtualMachineImage::descriptor()->index(), 11);
  EXPECT_EQ(pb::GRVOstrelOptions::descriptor()->index(), 12);
  // Ten messages run from GRVOstrelOptions at 12 to this one, so the last place is 12 + 10 - 1 =
  // 21.
  EXPECT_EQ(pb::GRVOstrelTemplates::descriptor()->index(), 21);
  EXPECT_EQ(pb::GRVAzureOptions::descriptor()->index(), 22);
  // Nine messages from 22 on end at 30, which leaves GRVServiceOstrelVolume alone at 31 as the
  // last of the file's 32 messages.
  EXPECT_EQ(pb::GRVAzureInstanceOptions::descriptor()->index(), 30);
  EXPECT_EQ(pb::GRVServiceOstrelVolume::descriptor()->index(), 31);
  // The only nested types.
  EXPECT_EQ(pb::Status::descriptor()->enum_type(0)->full_name(), kPackage + ".Status.Phase");
  // The conditions map field makes protoc add a nested entry message to Status. The map_entry
  // option marks it as generated, so it has no row in the tables.
  EXPECT_TRUE(pb::Status::descriptor()->nested_type(0)->options().map_entry());
  EXPECT_EQ(pb::AWSAccountAccessStatus::descriptor()->enum_type(0)->full_name(),
            kPackage + ".AWSAccountAccessStatus.State");
}

// A row reads as message name, then fields as "number name type" parted by semicolons, with []
// before the type of a repeated field. The optional third string lists, per field, its behaviours
// and then its validation rule in braces. Message and enum types of this package are written
// without the package name, while types from elsewhere carry their full name.
TEST_F(CommonClusterSchemaTest, FieldsBehavioursAndRules) {
  // Shared by the folder, datastore, resource pool and network rows, which have the same two
  // fields. If one of those messages gains a field, give it its own text rather than editing this
  // one.
  const std::string np = "1 name string; 2 path string";
  // The table covers all 42 messages named in the file table above. A message without a third
  // string is expected to have neither behaviours nor rules.
  const std::vector<MessageRow> rows = {
      {"Status",
       "1 phase Status.Phase; 2 conditions map<string, qalm.machinery.v1alpha1.status.Condition>"},
      {"GRVOstrelVMConfig", "1 cpu int64; 2 disk_gib int64; 3 memory_mib int64",
       "cpu REQUIRED; disk_gib REQUIRED; memory_mib REQUIRED"},
      {"GRVOstrelWorkspace",
       "1 datacenter string; 2 datastore string; 3 folder string; 4 network string; "
       "5 resource_pool string"},
      {"AdvancedConfig", "1 key string; 2 value string"},
      {"AdvancedConfigOption", "1 key string; 2 description string; 3 default string"},
      {"ResourceAllocation",
       "1 allocatable float; 2 requested float; 3 units string; 4 allocated_percentage float; "
       "5 capacity float"},
      {"HealthInfo",
       "1 message string; 2 etcd_health []ComponentHealth; 3 scheduler_health ComponentHealth; "
       "4 controller_manager_health ComponentHealth; 5 timestamp google.protobuf.Timestamp"},
      {"ComponentHealth", "1 name string; 2 health Health; 3 message string"},
      {"NetworkOptions",
       "1 default_service_cidr string; 2 default_pod_cidr string; "
       "3 occupied_network_ranges []string"},
      {"KubernetesProvider", "1 type KubernetesProviderType; 2 version string"},
      {"AWSProviderOptions",
       "1 regional_options []AWSRegionalOptions; 2 access_status AWSAccountAccessStatus; "
       "3 default_vpc_cidr string; 4 advanced_config_options []AdvancedConfigOption",
       "default_vpc_cidr {string { cidr: true }}"},
      {"AWSRegionalOptions",
       "1 region_name string; 2 version_list []Version; 3 zone_options []AWSZoneOptions; "
       "4 vpc_options []AWSVPCOptions; 5 ssh_key_names []string"},
      {"AWSZoneOptions", "1 zone_name string; 2 instance_types []string"},
      {"AWSVPCOptions",
       "1 vpc_id string; 2 subnet_options []AWSSubnetOptions; 3 name string; 4 cidr string"},
      {"AWSAccountAccessStatus", "1 state AWSAccountAccessStatus.State; 2 message string"},
      {"AWSSubnetOptions",
       "1 subnet_id string; 2 name string; 3 cidr string; 4 availability_zone string; "
       "5 public bool",
       "cidr {string { cidr: true }}"},
      {"Version",
       "1 name string; 2 is_default bool; 3 is_eligible bool; 4 upstream_version string; "
       "5 os_family string; 6 os_options []VersionOsOptions"},
      {"VersionOsOptions", "1 name string; 2 version string; 3 arch string"},
      {"GRVServiceOstrelOptions",
       "1 virtual_machine_classes []VirtualMachineClass; 2 storage_classes []StorageClass; "
       "3 virtual_machine_images []VirtualMachineImage; 4 supports_multiple_nodepools bool; "
       "5 yub_version string; 6 availability_zones []string"},
      {"VirtualMachineClass", "1 name string; 2 cpu_cores int64; 3 memory_gb int64"},
      {"StorageClass", "1 name string"},
      {"VirtualMachineImage", "1 name string"},
      {"GRVOstrelOptions",
       "1 datacenter_options []GRVOstrelDatacenterOptions; 2 vm_minimums GRVOstrelVMConfig; "
       "3 instance_types []GRVOstrelInstanceType; 4 ixo_options GRVOstrelIXOOptions; "
       "5 advanced_config_options []AdvancedConfigOption"},
      {"GRVOstrelIXOOptions",
       "1 is_ixo_enabled bool; 2 is_ixo_control_plane_ha_provider_enabled bool"},
      {"GRVOstrelInstanceType", "1 vm_config GRVOstrelVMConfig; 2 name string", "name REQUIRED"},
      {"GRVOstrelDatacenterOptions",
       "1 name string; 2 path string; 3 folders []GRVOstrelFolders; "
       "4 datastores []GRVOstrelDatastores; 5 resource_pools []GRVOstrelResourcePools; "
       "6 releases []GRVOstrelReleases; 7 networks []GRVOstrelNetworks"},
      {"GRVOstrelFolders", np},
      {"GRVOstrelDatastores", np},
      {"GRVOstrelResourcePools", np},
      {"GRVOstrelNetworks", np},
      {"GRVOstrelReleases",
       "1 version string; 2 kubernetes_version string; 3 templates []GRVOstrelTemplates"},
      {"GRVOstrelTemplates",
       "1 name string; 2 path string; 3 os_name string; 4 os_version string; 5 os_arch string"},
      {"GRVAzureOptions",
       "1 subscription_options []GRVAzureSubscriptions; "
       "2 advanced_config_options []AdvancedConfigOption"},
      {"GRVAzureSubscriptions",
       "1 name string; 2 subscription_id string; 3 regional_options []GRVAzureRegionalOptions; "
       "4 releases []GRVAzureRelease"},
      {"GRVAzureRegionalOptions",
       "1 name string; 2 resource_group_options []GRVAzureResourceGroupOptions; "
       "3 instance_options []GRVAzureInstanceOptions"},
      {"GRVAzureResourceGroupOptions", "1 name string; 2 vnet_options []GRVAzureVNetOptions"},
      {"GRVAzureVNetOptions",
       "1 name string; 2 cidr_blocks []string; 3 subnet_options []GRVAzureSubnetOptions"},
      {"GRVAzureSubnetOptions", "1 name string; 2 cidr_blocks []string"},
      {"GRVAzureRelease",
       "1 version string; 2 kubernetes_version string; 3 os_options []GRVAzureReleaseOSOptions"},
      {"GRVAzureReleaseOSOptions",
       "1 name string; 2 version string; 3 terms_accepted bool; 4 arch string"},
      {"GRVAzureInstanceOptions", "1 name string; 2 availability_zones []string"},
      {"GRVServiceOstrelVolume",
       "1 name string; 2 mount_path string; 3 capacity float; 4 storage_class string",
       "name REQUIRED {string { min_len: 1 }}; mount_path REQUIRED {string { min_len: 1 }}; "
       "capacity REQUIRED; storage_class OPTIONAL"},
  };
  // Checks fields together with their behaviours and rules; options set on the message itself are
  // left to the loop below.
  ExpectMessages(kPackage, rows);
  // A size of zero means that no message-level option is set at all. Field behaviours and rules do
  // not count here, because they are stored in the options of the fields. The row's name is added
  // to the failure text, since all rows share this one check.
  for (const auto& r : rows) {
    EXPECT_EQ(FindMessage(kPackage + "." + r.message)->options().ByteSizeLong(), 0u) << r.message;
  }
  // field() takes a zero-based position, not a field number: field(2) is default, number 3, and in
  // the next line field(4) is public, number 5. Both names are C++ keywords, which the generated
  // C++ accessors have to alter, while the JSON name must stay as declared.
  EXPECT_EQ(FindMessage(kPackage + ".AdvancedConfigOption")->field(2)->json_name(), "default");
  EXPECT_EQ(FindMessage(kPackage + ".AWSSubnetOptions")->field(4)->json_name(), "public");
}

// First pins number and name of every value in the five enums, then tries the generated name and
// parse functions on a few of them, including a number and a spelling that must not match.
TEST_F(CommonClusterSchemaTest, EnumsAndTheirMaps) {
  ExpectEnum(kPackage + ".Health", {{0, "HEALTH_UNSPECIFIED"},
                                    {1, "HEALTHY"},
                                    {2, "WARNING"},
                                    {3, "UNHEALTHY"},
                                    {4, "DISCONNECTED"},
                                    {5, "OVER_LIMIT"}});
  // The values of a top-level enum share the scope of the package rather than that of their enum,
  // so no value name here may also appear in Health or KubernetesProviderType.
  ExpectEnum(kPackage + ".InfrastructureProvider", {{0, "INFRASTRUCTURE_PROVIDER_UNSPECIFIED"},
                                                    {1, "INFRASTRUCTURE_PROVIDER_NONE"},
                                                    {2, "AWS_EC2"},
                                                    {3, "GCP_GCE"},
                                                    {4, "AZURE_COMPUTE"},
                                                    {5, "CORVANE_OSTREL"},
                                                    {6, "OPENSHIFT"}});
  // The zero value is spelled without TYPE, unlike the enum's own name. The spelling matters
  // because protobuf's JSON form writes enum values by name.
  ExpectEnum(kPackage + ".KubernetesProviderType", {{0, "KUBERNETES_PROVIDER_UNSPECIFIED"},
                                                    {1, "CORVANE_EBRISK"},
                                                    {2, "CORVANE_EBRISK_SERVICE"},
                                                    {3, "CORVANE_EBRISK_HOSTED"},
                                                    {4, "CORVANE_SORVIK_COMMUNITY_EDITION"},
                                                    {5, "CORVANE_MANAGED_KUBERNETES_SERVICE"}});
  // Being nested in Status, these values are scoped to that message, so short names such as READY
  // or ERROR do not take up names in the package.
  ExpectEnum(kPackage + ".Status.Phase", {{0, "PHASE_UNSPECIFIED"},
                                          {1, "CREATING"},
                                          {2, "READY"},
                                          {3, "DELETING"},
                                          {4, "ERROR"},
                                          {5, "UPGRADING"},
                                          {6, "UPGRADE_FAILED"},
                                          {7, "UPDATING"}});
  ExpectEnum(kPackage + ".AWSAccountAccessStatus.State",
             {{0, "STATE_UNSPECIFIED"}, {1, "PENDING"}, {2, "SUCCEEDED"}, {3, "FAILED"}});

  EXPECT_EQ(pb::Health_Name(pb::OVER_LIMIT), "OVER_LIMIT");
  // 6 is the first number past OVER_LIMIT. The generated function answers an undeclared number
  // with an empty string, not with its digits.
  EXPECT_EQ(pb::Health_Name(static_cast<pb::Health>(6)), "");
  pb::Health h;
  EXPECT_TRUE(pb::Health_Parse("OVER_LIMIT", &h));
  EXPECT_EQ(h, 5);
  // Parsing a name is case-sensitive, so only the exact declared spelling is accepted.
  EXPECT_FALSE(pb::Health_Parse("over_limit", &h));
  EXPECT_EQ(pb::KubernetesProviderType_Name(pb::CORVANE_SORVIK_COMMUNITY_EDITION),
            "CORVANE_SORVIK_COMMUNITY_EDITION");
  // C++ flattens the nested enum to a name joined by an underscore, while the descriptor's full
  // name uses a dot. Its values can also be reached through the message class, as in the
  // comparison below.
  pb::AWSAccountAccessStatus_State s;
  EXPECT_TRUE(pb::AWSAccountAccessStatus_State_Parse("SUCCEEDED", &s));
  EXPECT_EQ(s, pb::AWSAccountAccessStatus::SUCCEEDED);
  // EnumText differs from the generated name functions on undeclared numbers: it gives the number
  // in decimal, here 42, where they give an empty string.
  EXPECT_EQ(EnumText(static_cast<pb::Status_Phase>(42)), "42");
}

// Proto3 enums are open, so a number without a declared name is stored in the field as it is. That
// lets a program with an older schema read a message and write it back without losing the value.
TEST_F(CommonClusterSchemaTest, UnknownHealthIsKeptOnTheWire) {
  pb::ComponentHealth c;
  // Tag 0x10 is field 2 as a varint (2 * 8 + 0), and 9 lies beyond the highest declared Health
  // value, 5.
  const std::string bytes("\x10\x09", 2);  // 2 health: 9
  ASSERT_TRUE(c.ParseFromString(bytes));
  EXPECT_EQ(c.health(), 9);
  EXPECT_EQ(EnumText(c.health()), "9");
  // Writing the message back must give the same two bytes, which shows that the number was neither
  // dropped nor reset to zero.
  EXPECT_EQ(c.SerializeAsString(), bytes);
}

}  // namespace
}  // namespace api::pkg::proto::user::v1alpha1::common::cluster
