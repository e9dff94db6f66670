/*
 * Checks the decoding rule of fields.h from single fields up to whole objects. The records'
 * from_json functions reset the value and then call GetField per member, which passes nested
 * values to Decode and adds its key to the path of any error. Tests that call get or
 * GetObjectFields see a FieldError thrown, while DecodeAs turns the same failure into a returned
 * error. Strict skips GetField on purpose, to show what happens to the JSON library's own
 * exceptions.
 */
#include "platform/jsonfield/fields.h"

#include <gtest/gtest.h>

namespace platform::jsonfield {
namespace {

using Json = nlohmann::json;

struct Item {
  std::string name;
  int64_t count = 0;
};
void from_json(const Json& j, Item& v) {
  // GetField leaves a member alone when its key is absent or null, so without this reset a reused
  // object would keep old values.
  v = {};
  GetField(j, "name", v.name);
  GetField(j, "count", v.count);
}

// The members take each of Decode's branches except the floating-point one.
struct Record {
  std::string text;
  bool flag = false;
  int32_t number = 0;
  std::vector<std::string> strings;
  std::map<std::string, std::string> labels;
  std::vector<Item> items;
  std::optional<Item> maybe;
  Json raw;
};
void from_json(const Json& j, Record& v) {
  v = {};
  GetField(j, "text", v.text);
  GetField(j, "flag", v.flag);
  GetField(j, "number", v.number);
  GetField(j, "strings", v.strings);
  GetField(j, "labels", v.labels);
  GetField(j, "items", v.items);
  GetField(j, "maybe", v.maybe);
  GetField(j, "raw", v.raw);
}

TEST(GetFieldTest, ReadsEveryShape) {
  Record r = Json::parse(R"({"text":"t","flag":true,"number":7,"strings":["a","b"],
    "labels":{"k":"v"},"items":[{"name":"x","count":2}],"maybe":{"name":"m"},"raw":{"any":[1]}})")
                 .get<Record>();
  EXPECT_EQ(r.text, "t");
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.number, 7);
  EXPECT_EQ(r.strings, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.labels.at("k"), "v");
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].count, 2);
  ASSERT_TRUE(r.maybe.has_value());
  EXPECT_EQ(r.maybe->name, "m");
  EXPECT_EQ(r.raw, Json::parse(R"({"any":[1]})"));
}

TEST(GetFieldTest, NullAndAbsentAreTheZeroValue) {
  for (const char* in : {R"({})", R"({"text":null,"flag":null,"number":null,"strings":null,
      "labels":null,"items":null,"maybe":null,"raw":null})"}) {
    SCOPED_TRACE(in);
    Record r = Json::parse(in).get<Record>();
    EXPECT_EQ(r.text, "");
    EXPECT_FALSE(r.flag);
    EXPECT_EQ(r.number, 0);
    EXPECT_TRUE(r.strings.empty());
    EXPECT_TRUE(r.labels.empty());
    EXPECT_TRUE(r.items.empty());
    // Decode returns on null before it reaches the optional branch, so no empty Item is put
    // inside.
    EXPECT_FALSE(r.maybe.has_value());
    EXPECT_TRUE(r.raw.is_null());
  }
  // Null elements of a list or map are their zero value, as Go decodes them.
  Record r =
      Json::parse(R"({"strings":["a",null],"items":[null],"labels":{"k":null}})").get<Record>();
  // A null element keeps its place: the vector branch appends a fresh value that Decode left
  // untouched, so the length stays 2.
  EXPECT_EQ(r.strings, (std::vector<std::string>{"a", ""}));
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.labels.at("k"), "");
}

TEST(GetFieldTest, AWronglyTypedFieldIsAnErrorNamingIt) {
  struct Case {
    const char* in;
    const char* error;
  };
  // The path is built from the inside out. For the second item, GetField adds "count", the vector
  // branch puts "[1]" before it, and the outer GetField adds "items" with no dot before the
  // bracket: "items[1].count". A fraction such as 1.5 is reported as "got number", since the type
  // text does not tell floats from integers.
  const Case cases[] = {
      {R"({"text":1})", "text: expected string, got number"},
      {R"({"flag":"yes"})", "flag: expected bool, got string"},
      {R"({"number":"7"})", "number: expected integer, got string"},
      {R"({"number":1.5})", "number: expected integer, got number"},
      {R"({"strings":"a"})", "strings: expected list, got string"},
      {R"({"strings":["a",2]})", "strings[1]: expected string, got number"},
      {R"({"labels":[]})", "labels: expected object, got list"},
      {R"({"labels":{"k":true}})", "labels.k: expected string, got bool"},
      {R"({"items":[{"name":"x"},{"count":"2"}]})", "items[1].count: expected integer, got string"},
      {R"({"maybe":"m"})", "maybe: expected object, got string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    try {
      Json::parse(c.in).get<Record>();
      // Does not end the test, so the remaining cases still run.
      ADD_FAILURE() << "decoded without an error";
    } catch (const FieldError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(GetFieldTest, WholeFloatsAreIntegersAndTheParentMustBeAnObject) {
  // The parser stores 3.0 as a double; Decode accepts it because casting to int64_t and back gives
  // the same number, while 1.5 would come back as 1.
  EXPECT_EQ(Json::parse(R"({"number":3.0})").get<Record>().number, 3);
  Record r;
  EXPECT_THROW(GetField(Json::array(), "text", r.text), FieldError);
  EXPECT_EQ(RawField(Json::parse(R"({"raw":[1]})"), "raw"), Json::parse("[1]"));
  EXPECT_TRUE(RawField(Json::object(), "raw").is_null());
}

// A record read without GetField: the JSON library throws its own errors.
struct Strict {
  std::string name;
};
// A missing key makes at() throw the library's out_of_range, which is not a FieldError.
void from_json(const Json& j, Strict& v) { v.name = j.at("name").get<std::string>(); }

TEST(DecodeAsTest, ReturnsTheValueOrTheErrorNamingTheField) {
  auto ok = DecodeAs<Record>(Json::parse(R"({"text":"t","items":[{"name":"x","count":2}]})"));
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_EQ(ok->text, "t");
  ASSERT_EQ(ok->items.size(), 1u);
  EXPECT_EQ(ok->items[0].count, 2);
  // Null returns from Decode at once, so Record's from_json never runs and the result is the
  // value-initialized Record.
  auto null = DecodeAs<Record>(Json());
  ASSERT_TRUE(null.ok());
  EXPECT_EQ(null->text, "");

  struct Case {
    Json in;
    const char* error;
  };
  // The second case fails at the top, where no field encloses it, so the message has neither path
  // nor colon.
  const Case cases[] = {
      {Json::parse(R"({"items":[{"name":"x"},{"count":"2"}]})"),
       "items[1].count: expected integer, got string"},
      {Json::array(), "expected object, got list"},
  };
  for (const auto& c : cases) {
    auto got = DecodeAs<Record>(c.in);
    ASSERT_FALSE(got.ok()) << c.in.dump();
    EXPECT_EQ(got.status().message(), c.error);
  }
  EXPECT_EQ(DecodeAs<std::vector<int64_t>>(Json::parse(R"([1,"2"])")).status().message(),
            "[1]: expected integer, got string");
  auto strict = DecodeAs<Strict>(Json::object());
  ASSERT_FALSE(strict.ok());
  // Searches for a part of the message only: with no enclosing field, At does not run, and the
  // library's "[json.exception" prefix stays in the text.
  EXPECT_NE(strict.status().message().find("key 'name' not found"), std::string::npos)
      << strict.status().message();
}

TEST(GetObjectFieldsTest, ReadsMetadataSpecAndStatusAndResetsWhatIsAbsent) {
  // All three start with old content, so that what remains afterwards tells a reset from a skipped
  // field: "spec" is null, "status" is absent, and "metadata" lacks "count".
  Item meta{"stale", 1};
  Record spec;
  spec.text = "stale";
  Json status = "stale";
  GetObjectFields(Json::parse(R"({"metadata":{"name":"m"},"spec":null})"), meta, spec, status);
  EXPECT_EQ(meta.name, "m");
  EXPECT_EQ(meta.count, 0);
  EXPECT_EQ(spec.text, "");
  EXPECT_TRUE(status.is_null());
  try {
    // Unlike DecodeAs, GetObjectFields lets the error out, with "spec" put before the inner path
    // "flag".
    GetObjectFields(Json::parse(R"({"spec":{"flag":1}})"), meta, spec, status);
    ADD_FAILURE() << "decoded without an error";
  } catch (const FieldError& e) {
    EXPECT_STREQ(e.what(), "spec.flag: expected bool, got number");
  }
}

}  // namespace
}  // namespace platform::jsonfield
