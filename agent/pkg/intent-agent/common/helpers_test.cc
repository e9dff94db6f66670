/*
 * Checks helpers around intents and objects: the filter by intent type, the conversion of a status
 * to a raw extension, the comparison and logging of coordinates, and the logger carried in a
 * context. Inputs are JSON literals or built intents, and log output is read back through a
 * capture sink. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "agent/pkg/intent-agent/adapter/intent.h"
#include "agent/pkg/intent-agent/adapter/testing/intents.h"
#include "agent/pkg/intent-agent/common/coordinates.h"
#include "agent/pkg/intent-agent/common/intent_types.h"
#include "agent/pkg/intent-agent/common/raw_extension.h"
#include "agent/pkg/intent-agent/common/request_logger.h"
#include "platform/log/testing/kv_capture.h"

namespace agent::pkg::intent_agent::common {
namespace {

using platform::kube::Unstructured;
using platform::log_::testing::KVCapture;

using adapter::testing::IntentOfType;

TEST(IntentPredicateTest, SplitsByType) {
  // The same filter in both modes: the first passes what is not listed, the second what is listed.
  // ManagedSecret is denied by the first and not listed in the second, so neither passes it.
  auto not_ours = IntentPredicate({kRemoteResourceActionType, kManagedSecretType}, false);
  auto ours = IntentPredicate({kRemoteResourceActionType}, true);
  struct Case {
    std::shared_ptr<const platform::kube::Object> obj;
    bool not_ours_passes;
    bool ours_passes;
  };
  // Types match case-sensitively, so the lowercase spelling counts as unlisted, as does an intent
  // built with no content. An Unstructured is no intent, and both filters drop it.
  const std::vector<Case> cases = {
      {IntentOfType("RemoteResourceAction"), false, true},
      {IntentOfType("ManagedSecret"), false, false},
      {IntentOfType("DetachConfig"), true, false},
      {IntentOfType("remoteresourceaction"), true, false},
      {std::make_shared<adapter::Intent>(), true, false},
      {std::make_shared<Unstructured>(), false, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    EXPECT_EQ(not_ours.create({c.obj}), c.not_ours_passes);
    EXPECT_EQ(not_ours.delete_({c.obj}), c.not_ours_passes);
    EXPECT_EQ(not_ours.generic({c.obj}), c.not_ours_passes);
    // The old object has an unlisted type, so a filter that judged updates by it would fail the
    // first row.
    EXPECT_EQ(ours.update({IntentOfType("other"), c.obj}), c.ours_passes);
    EXPECT_EQ(ours.generic({c.obj}), c.ours_passes);
  }
}

TEST(RawExtensionTest, StatusBodies) {
  struct Case {
    const char* object;
    std::optional<std::string> body;
    std::string error;
  };
  // An absent or null status gives no extension, while an empty map gives "{}". Bodies come out
  // with sorted keys, no spaces, and angle brackets escaped.
  const std::vector<Case> cases = {
      {R"({})", std::nullopt, ""},
      {R"({"status":null})", std::nullopt, ""},
      {R"({"status":{"b":1,"a":"<x>","c":{"z":true,"y":[1.5]}}})",
       R"({"a":"\u003cx\u003e","b":1,"c":{"y":[1.5],"z":true}})", ""},
      {R"({"status":{}})", "{}", ""},
      {R"({"metadata":{"namespace":"n","name":"o"},"status":"ready"})", std::nullopt,
       "status is not a map n.o"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    auto obj = Unstructured::FromJSON(c.object);
    ASSERT_TRUE(obj.ok());
    auto raw = ConvertStatusToRawExtension(*obj);
    if (!c.error.empty()) {
      ASSERT_FALSE(raw.ok());
      EXPECT_EQ(raw.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(raw.ok()) << raw.status().message();
    // Has to stop the test on a mismatch, because the comparison below dereferences the optional.
    ASSERT_EQ(raw->has_value(), c.body.has_value());
    if (c.body) {
      EXPECT_EQ((*raw)->raw(), *c.body);
    }
  }
  auto none = ConvertToRawExtension(nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(CoordinatesTest, MatchAndLogger) {
  auto a = Unstructured::FromJSON(
      R"({"apiVersion":"g/v1","kind":"K","metadata":{"namespace":"n","name":"x"}})");
  auto b = Unstructured::FromJSON(
      R"({"apiVersion":"g/v1","kind":"K","metadata":{"namespace":"n","name":"x","uid":"u"}})");
  auto c = Unstructured::FromJSON(
      R"({"apiVersion":"g/v2","kind":"K","metadata":{"namespace":"n","name":"x"}})");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  // The two differ only in uid, which is not part of the coordinates; the third differs in
  // version, which is.
  EXPECT_TRUE(CoordinatesMatch(&*a, &*b));
  EXPECT_FALSE(CoordinatesMatch(&*a, &*c));
  EXPECT_FALSE(CoordinatesMatch(&*a, nullptr));
  EXPECT_EQ(CoordinatesFor(nullptr).status().message(), "nil object");

  KVCapture sink;
  ObjectLogger(sink.logger(), &*a).Info("m");
  // A null object adds no fields, but the message is still logged.
  ObjectLogger(sink.logger(), nullptr).Info("n");
  auto records = sink.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                   {"gvk", "g/v1, Kind=K"}, {"namespace", "n"}, {"name", "x"}}));
  EXPECT_TRUE(records[1].fields.empty());
}

TEST(RequestLoggerTest, CarriedInTheContext) {
  KVCapture sink;
  // The request's name, "id-1", is expected under both the intent and the intentID field.
  auto log = RequestLogger(sink.logger(), {"", "id-1"});
  auto ctx = LoggerIntoContext(platform::Context::Background(), log);
  { ReconcileTrace trace(LoggerFromContext(ctx)); }
  // The trace lived only in the block above, so its closing message has been captured by now.
  auto records = sink.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].msg, "reconcile called");
  EXPECT_EQ(records[1].msg, "reconcile done");
  EXPECT_EQ(records[1].fields.at(0), (std::pair<std::string, std::string>{"intent", "id-1"}));
  EXPECT_EQ(records[1].fields.at(1), (std::pair<std::string, std::string>{"intentID", "id-1"}));
  // Only the key is compared, since the measured time differs from run to run.
  EXPECT_EQ(records[1].fields.at(2).first, "duration");
}

}  // namespace
}  // namespace agent::pkg::intent_agent::common
