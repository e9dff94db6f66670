// The common cluster package's validators: the cidr rule by input, the
// catalogues' embedded chains, the volume's lengths, and what always passes.

#include <gtest/gtest.h>

#include "api/pkg/proto/schematest/validation.h"
#include "pb/user/v1alpha1/common/cluster/cluster.pb.validate.h"
#include "pb/user/v1alpha1/common/cluster/health.pb.validate.h"
#include "pb/user/v1alpha1/common/cluster/network_options.pb.validate.h"
#include "pb/user/v1alpha1/common/cluster/provider_options.pb.validate.h"
#include "pb/user/v1alpha1/common/cluster/providers.pb.validate.h"
#include "protoc-gen-validate/validate/errors.h"

namespace api::pkg::proto::user::v1alpha1::common::cluster {
namespace {

namespace pb = ::qalm::user::v1alpha1::common::cluster;
using api::pkg::proto::schematest::kEmbedded;
using protoc_gen_validate::validate::MultiError;
using protoc_gen_validate::validate::ValidationError;

// The part of a cidr failure that follows the "invalid <Message>.<Field>: " prefix. It is kept
// apart because the same rule sits on fields of two messages, whose failures differ only in that
// prefix.
const std::string kCidr =
    "must be a valid cidr | caused by: string must be a valid cidr e.g. 192.0.2.0/24";

using api::pkg::proto::schematest::Records;

// Each input goes through both fields that carry the rule, one in first-failure mode and one in
// collect-all mode, so a row covers two fields and two modes at once. The empty string passes,
// which means an unset range is accepted.
TEST(CidrRuleTest, ByInput) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"10.0.0.0/8", true},
      {"0.0.0.0/0", true},
      {"255.255.255.255/32", true},
      {"192.168.1.7/24", true},  // address bits beyond the prefix may be set
      {"10.0.0.0", false},
      {"10.0.0.0/33", false},
      {"256.1.1.1/8", false},
      {"10.01.0.0/16", false},
      {"10.0.0.0/08", false},
      {" 10.0.0.0/8", false},
      {"10.0.0.0/8 ", false},
      {"10.0.0.0/8\n", false},
      {"10.0.0/8", false},
      {"::/0", false},
      {"10.0.0.0/8\xff", false},
  };
  for (const auto& [input, passes] : cases) {
    // The expectations below are shared by all rows, so the trace is what tells which input
    // failed.
    SCOPED_TRACE(input);
    pb::AWSProviderOptions options;
    options.set_default_vpc_cidr(input);
    pb::AWSSubnetOptions subnet;
    subnet.set_cidr(input);
    const platform::Status a = pb::Validate(options);
    const platform::Status b = pb::ValidateAll(subnet);
    if (passes) {
      EXPECT_TRUE(a.ok()) << a.message();
      EXPECT_TRUE(b.ok()) << b.message();
      continue;
    }
    // Validate returns the record itself, so its message is compared directly. ValidateAll returns
    // a multi-error, which Records splits into its texts; the one-element vector also proves that
    // nothing else was reported.
    EXPECT_EQ(a.message(), "invalid AWSProviderOptions.DefaultVpcCidr: " + kCidr);
    EXPECT_EQ(Records(b), std::vector<std::string>{"invalid AWSSubnetOptions.Cidr: " + kCidr});
  }
}

// Builds a region with one VPC and one subnet for each entry. Order is kept, so the entry at index
// i is the one that failure texts call SubnetOptions[i].
pb::AWSRegionalOptions RegionWithSubnetCidrs(const std::vector<std::string>& cidrs) {
  pb::AWSRegionalOptions region;
  auto* vpc = region.add_vpc_options();
  vpc->set_cidr("not a range at all");  // the VPC's own range has no rule
  for (const auto& c : cidrs) vpc->add_subnet_options()->set_cidr(c);
  return region;
}

TEST(AWSProviderOptionsValidatorTest, SubnetChainsAndOrder) {
  const std::string subnet = "invalid AWSSubnetOptions.Cidr: " + kCidr;
  // The chain reads from the outside in: each level adds its message, field and index, then
  // kEmbedded, and the rule's own failure comes last.
  const std::string chain0 = "invalid AWSProviderOptions.RegionalOptions[0]: " + kEmbedded +
                             "invalid AWSRegionalOptions.VpcOptions[0]: " + kEmbedded +
                             "invalid AWSVPCOptions.SubnetOptions[0]: " + kEmbedded + subnet;
  pb::AWSProviderOptions one;
  *one.add_regional_options() = RegionWithSubnetCidrs({"10.0.0.0"});
  const platform::Status first = pb::Validate(one);
  EXPECT_EQ(first.message(), chain0);
  // The outermost record is the one found, so its error name is that of AWSProviderOptions,
  // although the rule that failed belongs to the subnet.
  const auto* record = first.Find<ValidationError>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->ErrorName(), "AWSProviderOptionsValidationError");

  // Regions are visited before the default range.
  pb::AWSProviderOptions two;
  // The default range is bad as well and is set first, so the results below show that the order of
  // visiting does not depend on the order of setting.
  two.set_default_vpc_cidr("10.0.0.0");
  *two.add_regional_options() = RegionWithSubnetCidrs({"10.0.0.0/8"});
  *two.add_regional_options() = RegionWithSubnetCidrs({"10.0.0.0/8", "bad"});
  // Region 0 and the first subnet of region 1 are valid. The indices 1, 0, 1 are therefore
  // positions in the repeated fields, not counts of failures.
  std::string chain1 = "invalid AWSProviderOptions.RegionalOptions[1]: " + kEmbedded +
                       "invalid AWSRegionalOptions.VpcOptions[0]: " + kEmbedded +
                       "invalid AWSVPCOptions.SubnetOptions[1]: " + kEmbedded + subnet;
  EXPECT_EQ(pb::Validate(two).message(), chain1);
  const platform::Status all = pb::ValidateAll(two);
  const std::vector<std::string> records = Records(all);
  ASSERT_EQ(records.size(), 2u) << all.message();
  // Only the head of the nested record is compared here; its inner structure is examined on the
  // VPC below.
  EXPECT_TRUE(records[0].rfind("invalid AWSProviderOptions.RegionalOptions[1]: ", 0) == 0);
  EXPECT_EQ(records[1], "invalid AWSProviderOptions.DefaultVpcCidr: " + kCidr);
  EXPECT_EQ(all.message(), records[0] + "; " + records[1]);

  // Two failing subnets of one VPC, each with its own one-record multi-error.
  pb::AWSVPCOptions vpc = RegionWithSubnetCidrs({"x", "10.0.0.0/8", "y"}).vpc_options(0);
  // Starting at the VPC leaves out the two outer levels, so the subnet records are directly in the
  // top multi-error.
  const platform::Status vpc_all = pb::ValidateAll(vpc);
  const auto* multi = vpc_all.Find<MultiError>();
  ASSERT_NE(multi, nullptr);
  ASSERT_EQ(multi->AllErrors().size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto* e = multi->AllErrors()[i].Find<ValidationError>();
    ASSERT_NE(e, nullptr);
    // The middle subnet passes and adds no record, so the second record, at i = 1, names
    // SubnetOptions[2].
    EXPECT_EQ(e->Field(), i == 0 ? "SubnetOptions[0]" : "SubnetOptions[2]");
    // In collect-all mode the cause of an embedded failure is the embedded message's own
    // multi-error, even when it holds a single record.
    const auto* inner = e->Cause().Find<MultiError>();
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->ErrorName(), "AWSSubnetOptionsMultiError");
    EXPECT_EQ(inner->AllErrors().size(), 1u);
  }
}

TEST(GRVServiceOstrelVolumeValidatorTest, MinimumLengths) {
  const std::string name =
      "invalid GRVServiceOstrelVolume.Name: value length must be at least 1 runes";
  const std::string mount =
      "invalid GRVServiceOstrelVolume.MountPath: value length must be at least 1 runes";
  pb::GRVServiceOstrelVolume empty;
  // Both fields are too short, but first-failure mode stops at the name; the mount path shows up
  // only in collect-all mode.
  EXPECT_EQ(pb::Validate(empty).message(), name);
  EXPECT_EQ(Records(pb::ValidateAll(empty)), (std::vector<std::string>{name, mount}));
  EXPECT_EQ(pb::ValidateAll(empty).message(), name + "; " + mount);

  pb::GRVServiceOstrelVolume no_mount;
  no_mount.set_name("data");
  const platform::Status one = pb::Validate(no_mount);
  EXPECT_EQ(one.message(), mount);
  ASSERT_NE(one.Find<ValidationError>(), nullptr);
  EXPECT_EQ(one.Find<ValidationError>()->ErrorName(), "GRVServiceOstrelVolumeValidationError");
  // A failure of a field's own rule has nothing beneath it, so its cause is an OK status, unlike
  // the embedded failures above.
  EXPECT_TRUE(one.Find<ValidationError>()->Cause().ok());
  EXPECT_EQ(Records(pb::ValidateAll(no_mount)), std::vector<std::string>{mount});

  // Lengths are counted in characters and not trimmed: a single space is enough, and "é", two
  // bytes in UTF-8, counts as one. The negative capacity has no rule.
  pb::GRVServiceOstrelVolume short_values;
  short_values.set_name(" ");
  short_values.set_mount_path("é");
  short_values.set_capacity(-1);
  EXPECT_TRUE(pb::ValidateAll(short_values).ok());
  short_values.set_mount_path("\xff");  // one invalid byte counts as one character
  EXPECT_TRUE(pb::ValidateAll(short_values).ok());
}

// Fills messages with odd, empty or out-of-range values to pin down that their fields have no
// rules. A rule added to one of these fields would make this test fail.
TEST(CommonClusterValidatorTest, WhatAlwaysPasses) {
  pb::HealthInfo health;
  for (int i = 0; i < 3; ++i) health.add_etcd_health();
  // Both values lie outside what a protobuf Timestamp allows: nanos end at 999999999, and 2^40
  // seconds is far past the year 9999. Validation does not look into the range.
  health.mutable_timestamp()->set_nanos(2000000000);
  health.mutable_timestamp()->set_seconds(1LL << 40);
  health.mutable_scheduler_health()->set_health(static_cast<pb::Health>(9));

  pb::Status status;
  status.set_phase(static_cast<pb::Status_Phase>(42));
  // Indexing a protobuf map inserts a default value for a missing key, so each pass adds an entry;
  // neither the keys nor the empty values are checked.
  for (const char* key : {"b", "a", "C", "", "with space", "日本"}) {
    (*status.mutable_conditions())[key];
  }
  pb::GRVOstrelVMConfig vm;
  vm.set_cpu(-1);
  pb::NetworkOptions net;
  net.set_default_pod_cidr("word");
  // The same text twice, and not a range either time: there is no uniqueness rule and no cidr rule
  // here.
  net.add_occupied_network_ranges("x");
  net.add_occupied_network_ranges("x");

  // Default elements are added at several depths, so that validation has embedded messages to walk
  // through and still finds nothing to report.
  pb::GRVOstrelOptions ostrel;
  auto* dc = ostrel.add_datacenter_options();
  dc->add_folders();
  dc->add_datastores();
  dc->add_resource_pools();
  dc->add_networks();
  dc->add_releases()->add_templates();
  ostrel.add_datacenter_options();
  ostrel.mutable_vm_minimums();
  ostrel.add_instance_types()->mutable_vm_config()->set_memory_mib(-5);
  ostrel.mutable_ixo_options();
  ostrel.add_advanced_config_options();

  pb::GRVAzureOptions azure;
  auto* sub = azure.add_subscription_options();
  auto* vnet = sub->add_regional_options()->add_resource_group_options()->add_vnet_options();
  vnet->add_cidr_blocks("");
  vnet->add_cidr_blocks("no address block");
  vnet->add_subnet_options()->add_cidr_blocks("::::");
  // The chain above kept only the vnet pointer, so the region it created is fetched again by its
  // index, 0.
  sub->mutable_regional_options(0)->add_instance_options()->add_availability_zones("");
  sub->add_releases()->add_os_options();

  pb::GRVServiceOstrelOptions hosted;
  hosted.add_virtual_machine_classes()->set_cpu_cores(-1);
  hosted.add_storage_classes();
  hosted.add_virtual_machine_images();

  pb::AWSAccountAccessStatus access;
  access.set_state(static_cast<pb::AWSAccountAccessStatus_State>(7));
  pb::AWSProviderOptions aws;
  *aws.mutable_access_status() = access;
  aws.add_advanced_config_options();
  auto* region = aws.add_regional_options();
  region->add_version_list()->add_os_options();
  region->add_zone_options();
  pb::KubernetesProvider provider;
  provider.set_type(pb::CORVANE_EBRISK_HOSTED);

  // The last three entries pass null pointers, which validate as OK. The casts are needed because
  // a bare nullptr would not say which message's overload is meant.
  for (const platform::Status& st :
       {pb::ValidateAll(health), pb::Validate(health), pb::ValidateAll(status), pb::ValidateAll(vm),
        pb::ValidateAll(net), pb::ValidateAll(ostrel), pb::Validate(ostrel), pb::ValidateAll(azure),
        pb::ValidateAll(hosted), pb::ValidateAll(aws), pb::ValidateAll(provider),
        pb::ValidateAll(pb::AdvancedConfigOption()), pb::ValidateAll(pb::GRVOstrelInstanceType()),
        pb::ValidateAll(pb::AWSProviderOptions()),
        pb::ValidateAll(static_cast<const pb::GRVAzureOptions*>(nullptr)),
        pb::Validate(static_cast<const pb::GRVServiceOstrelVolume*>(nullptr)),
        pb::ValidateAll(static_cast<const pb::HealthInfo*>(nullptr))}) {
    EXPECT_TRUE(st.ok()) << st.message();
  }
}

}  // namespace
}  // namespace api::pkg::proto::user::v1alpha1::common::cluster
