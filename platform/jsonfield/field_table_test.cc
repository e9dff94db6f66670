/*
 * Checks that one table, a generic lambda that names each key, member and write mode, drives both
 * directions: WriteFields builds JSON from a record and ReadFields fills a record from JSON. Two
 * tables are used, one for ordinary members and the omit-when-empty and null-when-empty modes, the
 * other for raw JSON, text forms, an added null key and a write-only field. The tests write a
 * record, compare the JSON, then read it back through the same table. Failed reads are checked by
 * the path or text of the FieldError they throw.
 */
#include "platform/jsonfield/field_table.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::jsonfield {
namespace {

using Json = nlohmann::json;

// Travels as its number: kRed appears as 2 in the JSON below.
enum Color : int32_t { kNoColor = 0, kRed = 2 };

struct Inner {
  int32_t n = 0;
};
void to_json(Json& j, const Inner& v) { j = {{"n", v.n}}; }
// Leaves n as it was when the key is absent or null, so a caller that reuses an Inner must reset
// it first.
void from_json(const Json& j, Inner& v) { GetField(j, "n", v.n); }

struct TableRecord {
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
  // The only member whose default is not empty, so a reset that merely blanked strings would show
  // up here.
  std::string preset = "0";
};

// Both parameters are generic, so the same body takes a const record for writing and a mutable one
// for reading.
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
  // The keys with kOmitEmpty vanish at zero, while "inner" stays because it has no mode, although
  // its content is zero too.
  EXPECT_EQ(WriteFields(kRecord, TableRecord{}),
            (Json{{"always", ""}, {"inner", {{"n", 0}}}, {"time", nullptr}, {"preset", "0"}}));
}

TEST(FieldTableTest, SetValuesRoundTripThroughTheSameTable) {
  TableRecord r;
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
  // The library compares numbers by value, so 7 and 7.0 would be equal here; the number's kind
  // needs the separate check that follows.
  EXPECT_EQ(got, want);
  // Omitted integers are 64-bit numbers, as the hand-written writers made them.
  EXPECT_TRUE(got["number"].is_number_integer());

  TableRecord back;
  back.text = "stale";
  ReadFields(kRecord, got, back);
  // Compares through the writer, as TableRecord has no equality operator; a member lost in reading
  // would come out as a missing or different key.
  EXPECT_EQ(WriteFields(kRecord, back), want);
  TableRecord reset;
  reset.text = "stale";
  ReadFields(kRecord, Json::object(), reset);
  EXPECT_EQ(reset.text, "") << "reading starts from the zero value";
  EXPECT_EQ(reset.preset, "0") << "the zero value keeps member defaults";
}

TEST(FieldTableTest, AWronglyTypedFieldThrowsItsPath) {
  TableRecord r;
  try {
    // The path grows outward: Inner's GetField names "n", then the enclosing field puts "maybe"
    // before it, giving "maybe.n".
    ReadFields(kRecord, Json::parse(R"({"maybe":{"n":"x"}})"), r);
    FAIL() << "no error";
  } catch (const FieldError& e) {
    EXPECT_EQ(e.path(), "maybe.n");
  }
}

// A value with a text form: a count written as "<n>x".
struct Times {
  int n = 0;
  std::string String() const { return std::to_string(n) + "x"; }
  static Result<Times> Parse(std::string_view text) {
    // The size check also stops a lone "x", which would leave std::stoi an empty string; "3x"
    // passes and gives 3.
    if (text.size() < 2 || text.back() != 'x') return Status::Error("want <n>x");
    return Times{std::stoi(std::string(text.substr(0, text.size() - 1)))};
  }
};

// A record that writes nothing at its zero value.
struct Sparse {
  int32_t n = 0;
};
constexpr auto kSparse = [](auto& field, auto& v) { field("n", v.n, kOmitEmpty); };
void to_json(Json& j, const Sparse& v) { j = WriteFields(kSparse, v); }
void from_json(const Json& j, Sparse& v) { ReadFields(kSparse, j, v); }

struct Holder {
  Json raw;
  std::optional<int32_t> maybe;
  Sparse nested;
  Json part;
  Times times;
  Inner with_null;
  Inner never_read;
};

constexpr auto kHolder = [](auto& field, auto& v) {
  field("raw", v.raw, kOmitNull);
  field("maybe", v.maybe, kOmitNull);
  field("nested", v.nested, kOmitEmptyObject);
  field("part", v.part, kOmitEmptyObject);
  field("times", v.times, kTextForm);
  field("withNull", v.with_null, WithNullKey{"at"});
  field("neverRead", v.never_read, kWriteOnly);
};

TEST(FieldTableTest, NullEmptyObjectTextAndCodecModes) {
  struct Case {
    const char* name;
    Holder value;
    const char* json;
  };
  // Values that look empty but are not null. An empty object survives kOmitNull, and an empty
  // array survives kOmitEmptyObject.
  Holder raw_values;
  raw_values.raw = Json::object();
  raw_values.maybe = 0;
  raw_values.part = Json::array();
  Holder set;
  set.raw = "r";
  set.nested.n = 1;
  // An object whose one member is null still has a key, so it counts as non-empty and is written.
  set.part = Json{{"k", nullptr}};
  set.times.n = 3;
  set.with_null.n = 2;
  set.never_read.n = 4;
  const Case cases[] = {
      {"zero", {}, R"({"times":"0x","withNull":{"at":null,"n":0},"neverRead":{"n":0}})"},
      {"empty raw values are written but for null and {}", raw_values,
       R"({"raw":{},"maybe":0,"part":[],"times":"0x",
        "withNull":{"at":null,"n":0},"neverRead":{"n":0}})"},
      {"set", set, R"({"raw":"r","nested":{"n":1},"part":{"k":null},"times":"3x",
        "withNull":{"at":null,"n":2},"neverRead":{"n":4}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json want = Json::parse(c.json);
    // Compares the text rather than the values, so that 0 and 0.0 would differ. Object keys are
    // sorted by the library, so the table's order has no effect.
    EXPECT_EQ(WriteFields(kHolder, c.value).dump(), want.dump());
    Holder back;
    ReadFields(kHolder, want, back);
    EXPECT_EQ(back.raw, c.value.raw);
    EXPECT_EQ(back.maybe, c.value.maybe);
    EXPECT_EQ(back.nested.n, c.value.nested.n);
    EXPECT_EQ(back.part, c.value.part);
    EXPECT_EQ(back.times.n, c.value.times.n);
    EXPECT_EQ(back.with_null.n, c.value.with_null.n);
    EXPECT_EQ(back.never_read.n, 0) << "a write-only field is not read";
  }
}

TEST(FieldTableTest, CodecsReadTheirFormAndFailWithTheirPath) {
  // In the first case empty text is accepted although Times::Parse refuses anything shorter than
  // two characters, the "at" key is ignored whatever it holds, and the write-only field may have
  // the wrong type. For "5" the message of Parse follows the field's path.
  struct Case {
    const char* json;
    const char* error;  // empty: no error
  } cases[] = {
      {R"({"times":"","withNull":{"at":"x"},"neverRead":"not read"})", ""},
      {R"({"times":"5"})", "times: want <n>x"},
      {R"({"times":5})", "times: expected string, got number"},
      {R"({"withNull":[]})", "withNull: expected object, got list"},
      {R"({"withNull":{"n":"1"}})", "withNull.n: expected integer, got string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Holder h;
    std::string error;
    try {
      ReadFields(kHolder, Json::parse(c.json), h);
    } catch (const FieldError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace platform::jsonfield
