// Golden wire bytes of cluster messages, written by hand from the field
// tables.

#include <gtest/gtest.h>

#include "api/pkg/proto/schematest/bytes.h"
#include "pb/user/v1alpha1/cluster/cluster.pb.h"
#include "pb/user/v1alpha1/cluster/cluster_helper.pb.h"

namespace api::pkg::proto::user::v1alpha1::cluster {
namespace {

namespace pb = ::qalm::user::v1alpha1::cluster;

using api::pkg::proto::schematest::Bytes;

// Each length byte counts everything nested below it: full_name holds 4 + 5 + 4 = 13 bytes (0x0d),
// and meta holds a 2-byte entry header plus 11 bytes, again 13. Changing a value's length means
// changing the enclosing lengths too.
TEST(ClusterWireTest, ClusterWithFullNameAndLabels) {
  pb::Cluster c;
  c.mutable_full_name()->set_org_id("o1");
  c.mutable_full_name()->set_vorthal_namespace("ns1");
  c.mutable_full_name()->set_name("c1");
  (*c.mutable_meta()->mutable_labels())["env"] = "prod";
  // A single label keeps this comparison stable, since protobuf promises no order for map entries.
  const std::string want = Bytes({
      0x12, 0x0d,                      // 2 full_name
      0x0a, 0x02, 'o', '1',            //   1 org_id
      0x12, 0x03, 'n', 's', '1',       //   2 vorthal_namespace
      0x1a, 0x02, 'c', '1',            //   3 name
      0x1a, 0x0d,                      // 3 meta
      0x3a, 0x0b,                      //   7 labels entry
      0x0a, 0x03, 'e', 'n', 'v',       //     1 key
      0x12, 0x04, 'p', 'r', 'o', 'd',  //     2 value
  });
  EXPECT_EQ(c.SerializeAsString(), want);
  pb::Cluster back;
  ASSERT_TRUE(back.ParseFromString(want));
  EXPECT_EQ(back.full_name().vorthal_namespace(), "ns1");
  EXPECT_EQ(back.meta().labels().at("env"), "prod");
  EXPECT_FALSE(back.has_spec());
}

TEST(ClusterWireTest, ReattachWrappersKeepPresence) {
  pb::ClusterReattachRequest present;
  present.mutable_proxy_name();  // present, empty
  // Tag 0x12 is field 2, length-delimited; the zero length after it is what tells an empty wrapper
  // from an unset one.
  EXPECT_EQ(present.SerializeAsString(), Bytes({0x12, 0x00}));
  pb::ClusterReattachRequest back;
  ASSERT_TRUE(back.ParseFromString(Bytes({0x12, 0x00})));
  EXPECT_TRUE(back.has_proxy_name());
  EXPECT_EQ(back.proxy_name().value(), "");
  EXPECT_FALSE(back.has_image_registry());

  pb::ClusterReattachRequest absent;
  EXPECT_EQ(absent.SerializeAsString(), "");
  // ParseFromString clears the message first, so the proxy_name read above does not survive empty
  // input.
  ASSERT_TRUE(back.ParseFromString(""));
  EXPECT_FALSE(back.has_proxy_name());
}

TEST(ClusterWireTest, UnknownEnumNumbersAreKept) {
  // status { phase: 42, type: 9 }
  const std::string bytes = Bytes({0x2a, 0x04, 0x08, 0x2a, 0x20, 0x09});
  // The first 0x2a is the tag of field 5, four bytes long; the second is the value 42 of field 1.
  // Tag 0x20 is field 4.
  pb::Cluster c;
  ASSERT_TRUE(c.ParseFromString(bytes));
  EXPECT_EQ(c.status().phase(), 42);
  EXPECT_EQ(c.status().type(), 9);
  EXPECT_EQ(c.SerializeAsString(), bytes);
}

}  // namespace
}  // namespace api::pkg::proto::user::v1alpha1::cluster
