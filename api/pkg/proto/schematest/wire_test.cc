// Golden wire bytes, written by hand from the field tables, and the text
// form of enum values.

#include <gtest/gtest.h>

#include "api-machinery/pkg/proto/enum_text.h"
#include "api/pkg/proto/schematest/bytes.h"
#include "pb/agent/v1alpha1/auth/token/tokenservice.pb.h"
#include "pb/agent/v1alpha1/feature/feature_server.gen.pb.h"
#include "pb/agent/v1alpha1/ingest/ingest.pb.h"
#include "pb/agent/v1alpha1/intent/intent_server.gen.pb.h"
#include "pb/core/v1alpha1/event/event.pb.h"
#include "pb/core/v1alpha1/object/meta.pb.h"
#include "pb/core/v1alpha1/patch/operation.pb.h"
#include "pb/core/v1alpha1/resource.pb.h"
#include "pb/core/v1alpha1/status/condition.pb.h"
#include "pb/core/v1alpha1/status/phase.pb.h"
#include "pb/k8s/meta/v1/generated.pb.h"
#include "pb/k8s/runtime/generated.pb.h"

namespace api::pkg::proto::schematest {
namespace {

namespace intent = qalm::agent::v1alpha1::intent;
namespace feature = qalm::agent::v1alpha1::feature;
namespace ingest = qalm::agent::v1alpha1::ingest;
namespace token = qalm::agent::v1alpha1::auth::token;
namespace machinery = qalm::machinery::v1alpha1;
namespace runtime = k8s::io::apimachinery::pkg::runtime;
namespace metav1 = k8s::io::apimachinery::pkg::apis::meta::v1;
using api_machinery::pkg::proto::EnumText;

// The raw field tracks presence, so a field set to an empty string is still written: tag 0x0a
// (field 1, length-delimited) and length 0. Both directions are checked, since a reader has to
// tell an absent extension from an empty one.
TEST(WireTest, RawExtensionPresence) {
  runtime::RawExtension absent;
  EXPECT_EQ(absent.SerializeAsString(), "");
  runtime::RawExtension empty;
  empty.set_raw("");
  EXPECT_EQ(empty.SerializeAsString(), Bytes({0x0a, 0x00}));
  runtime::RawExtension back;
  ASSERT_TRUE(back.ParseFromString(Bytes({0x0a, 0x00})));
  EXPECT_TRUE(back.has_raw());
  EXPECT_EQ(back.raw(), "");
  // ParseFromString clears the message first, so the raw field left by the parse above does not
  // survive this one.
  ASSERT_TRUE(back.ParseFromString(""));
  EXPECT_FALSE(back.has_raw());

  // An intent status without a body reads no bytes.
  intent::Status status;
  // Reading body() on a status without one gives the default instance and does not create the
  // body.
  EXPECT_FALSE(status.has_body());
  EXPECT_FALSE(status.body().has_raw());

  runtime::TypeMeta tm;
  // Kind is field 2, so its tag is 2 * 8 + 2 = 0x12; set to an empty string it is still written.
  tm.set_kind("");
  EXPECT_EQ(tm.SerializeAsString(), Bytes({0x12, 0x00}));
}

// The core API group has an empty name. A group set to that name takes two bytes on the wire,
// while an unset group takes none, although group() returns the same empty string for both.
TEST(WireTest, GroupVersionResourceOfCoreGroup) {
  metav1::GroupVersionResource gvr;
  gvr.set_group("");
  gvr.set_version("v1");
  gvr.set_resource("pods");
  EXPECT_EQ(gvr.SerializeAsString(),
            Bytes({0x0a, 0x00, 0x12, 0x02, 'v', '1', 0x1a, 0x04, 'p', 'o', 'd', 's'}));
  metav1::GroupVersionResource unset;
  unset.set_version("v1");
  EXPECT_EQ(unset.SerializeAsString(), Bytes({0x12, 0x02, 'v', '1'}));
  EXPECT_EQ(unset.group(), "");
}

TEST(WireTest, PatchIntentRequest) {
  // The nested lengths are worked out by hand. The full name holds three fields of 3 bytes, so
  // 0x09. The operation is 2 bytes for op, 2 + 13 for the path and 2 + 9 for the value, together
  // 28 or 0x1c. The value is 9 bytes long because its string field has a tag, a length and the 7
  // letters of APPLIED.
  intent::PatchIntentRequest req;
  req.mutable_full_name()->set_org_id("o");
  req.mutable_full_name()->set_intent_type("t");
  req.mutable_full_name()->set_name("n");
  auto* op = req.add_patch();
  op->set_op(machinery::patch::Operation::replace);
  op->set_path("/status/phase");
  op->mutable_value()->set_string_value("APPLIED");
  std::string want = Bytes({0x0a, 0x09, 0x0a, 0x01, 'o', 0x12, 0x01, 't', 0x1a, 0x01, 'n',  //
                            0x12, 0x1c, 0x08, 0x03, 0x12, 0x0d});
  want += "/status/phase";
  want += Bytes({0x1a, 0x09, 0x1a, 0x07});
  want += "APPLIED";
  EXPECT_EQ(req.SerializeAsString(), want);
}

TEST(WireTest, EmptyMessagesEncodeToNothing) {
  EXPECT_EQ(ingest::PutEventsRequest().SerializeAsString(), "");
  EXPECT_EQ(ingest::Event().SerializeAsString(), "");
  EXPECT_EQ(token::RefreshRequest().SerializeAsString(), "");
  EXPECT_EQ(feature::ListFeaturesRequest().SerializeAsString(), "");
  machinery::status::Condition c;
  // Setting an enum without presence to its zero value is the same as leaving it unset, so nothing
  // is written.
  c.set_status(machinery::status::Condition::STATUS_UNSPECIFIED);
  EXPECT_EQ(c.SerializeAsString(), "");

  token::RefreshResponse resp;
  ASSERT_TRUE(resp.ParseFromString(""));
  EXPECT_EQ(resp.token(), "");

  machinery::object::Meta with_empty_map;
  // A map is encoded as one entry per key, so touching an empty map adds no bytes, unlike touching
  // a submessage.
  with_empty_map.mutable_labels();
  EXPECT_EQ(with_empty_map.SerializeAsString(), "");
}

TEST(WireTest, PresentButEmptySubmessages) {
  feature::ListFeaturesRequest req;
  // The mutable accessor alone marks a submessage as present, and a present submessage is written
  // even when empty: here field 1 with length 0, and below field 4, whose tag is 0x22.
  req.mutable_search_scope();
  EXPECT_EQ(req.SerializeAsString(), Bytes({0x0a, 0x00}));
  feature::ListFeaturesRequest paged;
  paged.mutable_pagination();
  EXPECT_EQ(paged.SerializeAsString(), Bytes({0x22, 0x00}));
}

TEST(WireTest, UnknownNumbersSurvive) {
  // Event type 9, which the schema does not name.
  ingest::Event ev;
  // Tag 0x18 is field 3 as a varint. The enum is open, so the number stays in the field itself and
  // is written back, and its text falls back to the decimal.
  ASSERT_TRUE(ev.ParseFromString(Bytes({0x18, 0x09})));
  EXPECT_EQ(static_cast<int>(ev.event_type()), 9);
  EXPECT_EQ(ev.SerializeAsString(), Bytes({0x18, 0x09}));
  EXPECT_EQ(EnumText(ev.event_type()), "9");

  // An unknown phase among packed available phases.
  machinery::status::ResourcePhase phase;
  // The packed list is 2 bytes long and holds 1 and 12; the unnamed 12 must keep its place in the
  // list and not be dropped.
  ASSERT_TRUE(phase.ParseFromString(Bytes({0x1a, 0x02, 0x01, 0x0c})));
  ASSERT_EQ(phase.available_phases_size(), 2);
  EXPECT_EQ(phase.available_phases(1), 12);

  // Meta with an unknown field 100 (varint 1).
  std::string meta_bytes = Bytes({0x0a, 0x01, 'u', 0xa0, 0x06, 0x01});
  machinery::object::Meta meta;
  // The tag bytes 0xa0 0x06 decode to 0x20 + 6 * 128 = 800, which is 100 * 8 with wire type 0. The
  // unknown field stands last in the input, so writing the known uid first gives back the same
  // bytes.
  ASSERT_TRUE(meta.ParseFromString(meta_bytes));
  EXPECT_EQ(meta.uid(), "u");
  EXPECT_EQ(meta.SerializeAsString(), meta_bytes);

  // Field 7 of ManagedFieldsEntry exists only in later Kubernetes releases.
  std::string mfe_bytes = Bytes({0x3a, 0x01, 'x'});
  metav1::ManagedFieldsEntry mfe;
  ASSERT_TRUE(mfe.ParseFromString(mfe_bytes));
  EXPECT_EQ(mfe.SerializeAsString(), mfe_bytes);
}

TEST(WireTest, OldKubernetesMetaFields) {
  metav1::ObjectMeta om;
  om.set_clustername("c");
  om.mutable_initializers();
  // Fields go out in number order: clusterName (15), then initializers (16).
  EXPECT_EQ(om.SerializeAsString(), Bytes({0x7a, 0x01, 'c', 0x82, 0x01, 0x00}));
  metav1::ObjectMeta back;
  // The same two fields in reverse order: a parser must accept fields in any order, though the
  // writer above keeps to number order. Field 16 is the first whose tag needs two bytes, 0x82
  // 0x01.
  ASSERT_TRUE(back.ParseFromString(Bytes({0x82, 0x01, 0x00, 0x7a, 0x01, 'c'})));
  EXPECT_EQ(back.clustername(), "c");
  EXPECT_TRUE(back.has_initializers());
  metav1::ManagedFieldsEntry mfe;
  mfe.mutable_fields();
  EXPECT_EQ(mfe.SerializeAsString(), Bytes({0x2a, 0x00}));
}

// A number the enum declares gives its name, and any other number gives its decimal text, with the
// sign kept for -1. Nested and top-level enums go through the same function.
TEST(EnumTextTest, NameOrDecimal) {
  EXPECT_EQ(EnumText(intent::PHASE_UNSPECIFIED), "PHASE_UNSPECIFIED");
  EXPECT_EQ(EnumText(intent::APPLIED), "APPLIED");
  EXPECT_EQ(EnumText(static_cast<intent::Phase>(7)), "7");
  EXPECT_EQ(EnumText(machinery::patch::Operation::replace), "replace");
  EXPECT_EQ(static_cast<int>(machinery::patch::Operation::replace), 3);
  EXPECT_EQ(EnumText(machinery::event::UPDATE), "UPDATE");
  EXPECT_EQ(EnumText(static_cast<machinery::event::Type>(5)), "5");
  EXPECT_EQ(EnumText(static_cast<machinery::status::Condition_Status>(7)), "7");
  EXPECT_EQ(EnumText(machinery::status::ResourcePhase::DETACHING), "DETACHING");
  EXPECT_EQ(EnumText(machinery::APPLY), "APPLY");
  EXPECT_EQ(EnumText(static_cast<machinery::SupportedMethods>(10)), "10");
  EXPECT_EQ(EnumText(static_cast<ingest::EventType>(-1)), "-1");
}

}  // namespace
}  // namespace api::pkg::proto::schematest
