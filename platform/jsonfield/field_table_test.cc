#include "platform/jsonfield/field_table.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform::jsonfield {
namespace {

using Json = nlohmann::json;

enum Color : int32_t { kNoColor = 0, kRed = 2 };

struct Inner {
  int32_t n = 0;
};
void to_json(Json& j, const Inner& v) { j = {{"n", v.n}}; }
void from_json(const Json& j, Inner& v) { GetField(j, "n", v.n); }

struct Record {
  std::string always;
  std::string text;
  int32_t number = 0;
  Color color = kNoColor;
  bool flag = false;
  std::vector<std::string> strings;
  std::map<std::string, std::string> labels;
  std::optional<Inner> maybe;
  Inner inner;
  std::string time;
  std::string preset = "0";
};

constexpr auto kRecord = [](auto& field, auto& v) {
  field("always", v.always);
  field("text", v.text, kOmitEmpty);
  field("number", v.number, kOmitEmpty);
  field("color", v.color, kOmitEmpty);
  field("flag", v.flag, kOmitEmpty);
  field("strings", v.strings, kOmitEmpty);
  field("labels", v.labels, kOmitEmpty);
  field("maybe", v.maybe, kOmitEmpty);
  field("inner", v.inner);
  field("time", v.time, kNullWhenEmpty);
  field("preset", v.preset);
};

TEST(FieldTableTest, ZeroValuesWriteOnlyTheAlwaysWrittenKeys) {
  EXPECT_EQ(WriteFields(kRecord, Record{}),
            (Json{{"always", ""}, {"inner", {{"n", 0}}}, {"time", nullptr}, {"preset", "0"}}));
}

TEST(FieldTableTest, SetValuesRoundTripThroughTheSameTable) {
  Record r;
  r.always = "a";
  r.text = "t";
  r.number = 7;
  r.color = kRed;
  r.flag = true;
  r.strings = {"x"};
  r.labels = {{"k", "v"}};
  r.maybe = Inner{3};
  r.inner.n = 4;
  r.time = "2024-01-02T03:04:05Z";
  r.preset = "5";
  const Json want = Json::parse(R"({"always":"a","text":"t","number":7,"color":2,"flag":true,
    "strings":["x"],"labels":{"k":"v"},"maybe":{"n":3},"inner":{"n":4},
    "time":"2024-01-02T03:04:05Z","preset":"5"})");
  Json got = WriteFields(kRecord, r);
  EXPECT_EQ(got, want);
  // Omitted integers are 64-bit numbers, as the hand-written writers made them.
  EXPECT_TRUE(got["number"].is_number_integer());

  Record back;
  back.text = "stale";
  ReadFields(kRecord, got, back);
  EXPECT_EQ(WriteFields(kRecord, back), want);
  Record reset;
  reset.text = "stale";
  ReadFields(kRecord, Json::object(), reset);
  EXPECT_EQ(reset.text, "") << "reading starts from the zero value";
  EXPECT_EQ(reset.preset, "0") << "the zero value keeps member defaults";
}

TEST(FieldTableTest, AWronglyTypedFieldThrowsItsPath) {
  Record r;
  try {
    ReadFields(kRecord, Json::parse(R"({"maybe":{"n":"x"}})"), r);
    FAIL() << "no error";
  } catch (const FieldError& e) {
    EXPECT_EQ(e.path(), "maybe.n");
  }
}

}  // namespace
}  // namespace platform::jsonfield
