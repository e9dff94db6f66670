#include "platform/kube/gojson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

#include "platform/kube/discovery.h"
#include "platform/kube/errors.h"
#include "platform/kube/list_stream.h"
#include "platform/kube/merge_patch.h"
#include "platform/kube/testing/fake_client.h"
#include "platform/kube/unstructured.h"
#include "platform/kube/yaml.h"

namespace platform::kube {
namespace {

TEST(GoJSON, MatchesGoEncoder) {
  struct Case {
    nlohmann::json in;
    std::string want;
  };
  std::vector<Case> cases = {
      {nlohmann::json::parse(R"({"b":1,"a":[true,null,"x"],"C":{}})"),
       R"({"C":{},"a":[true,null,"x"],"b":1})"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"tab\tnl\ncr\r\x01\b\f", R"("tab\tnl\ncr\r\u0001\b\f")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9|é", "\"\\u2028|\\u2029|é\""},
      // Bytes that are not UTF-8 (a stray continuation, a cut sequence, an
      // overlong form, a surrogate, beyond U+10FFFF) each become U+FFFD.
      {"a\x80"
       "b\xe2\x80|\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80|\xf0\x9f\x98\x80",
       "\"a\\ufffdb\\ufffd\\ufffd|\\ufffd\\ufffd|\\ufffd\\ufffd\\ufffd|"
       "\\ufffd\\ufffd\\ufffd\\ufffd|\xf0\x9f\x98\x80\""},
      // Long plain runs between escapes, and a string too large for the
      // reused buffer to keep.
      {std::string(3000, 'a') + "\"" + std::string(3000, 'b') + "&",
       "\"" + std::string(3000, 'a') + "\\\"" + std::string(3000, 'b') + "\\u0026\""},
      {std::string(3 << 20, 'z'), "\"" + std::string(3 << 20, 'z') + "\""},
      {nlohmann::json::parse(R"({"k":"v"})"), R"({"k":"v"})"},
      {1.5, "1.5"},
      {100.0, "100"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {int64_t{-42}, "-42"},
      {uint64_t{18446744073709551615ull}, "18446744073709551615"},
      // The shortest digits that read back, padded with zeros; never the
      // exact binary expansion.
      {1.2345678901234567e19, "12345678901234567000"},
      {-9223372036854775809.0, "-9223372036854776000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e15, "1000000000000000"},
      {3.0000000000000004, "3.0000000000000004"},
      {2.5e-5, "0.000025"},
      {9.99e-7, "9.99e-7"},
      {0.0, "0"},
      {-0.0, "-0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoJSON(c.in), c.want) << c.in.dump().substr(0, 100);
}

TEST(GoJSON, FloatsReadBackExactly) {
  std::mt19937_64 rng(20261215);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double f;
    std::memcpy(&f, &bits, sizeof f);
    if (!std::isfinite(f)) continue;
    std::string text = GoJSON(f);
    SCOPED_TRACE(text);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), f);
    // Digits beyond the seventeenth are padding.
    size_t significant = 0;
    bool leading = true;
    for (char c : text.substr(0, text.find('e'))) {
      if (c >= '1' && c <= '9') leading = false;
      if (!leading && c >= '0' && c <= '9') ++significant;
    }
    if (text.find('e') == std::string::npos && text.find('.') == std::string::npos) {
      while (!text.empty() && text.back() == '0') --significant, text.pop_back();
    }
    ASSERT_LE(significant, 17u);
  }
}

// Arrays (or objects) nested `depth` levels around a number.
std::string Nested(int depth, bool objects = false) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += objects ? "{\"a\":" : "[";
  s += "1";
  for (int i = 0; i < depth; ++i) s += objects ? '}' : ']';
  return s;
}

TEST(ParseJSON, ReadsSurrogatesAsGoDoes) {
  const std::string kFFFD = "\xef\xbf\xbd";
  struct Case {
    std::string in;
    nlohmann::json want;
  };
  std::vector<Case> cases = {
      {R"("\ud800")", kFFFD},
      {R"("\uDBFF")", kFFFD},
      {R"("\udc00")", kFFFD},
      {R"("a\ud800b")", "a" + kFFFD + "b"},
      // A high surrogate followed by another escape: that one is read on
      // its own, and may pair with the next.
      {R"("\ud800\u0041")", kFFFD + "A"},
      {R"("\ud800\ud800\udc00")", kFFFD + "\xf0\x90\x80\x80"},
      {R"("\udc00\ud800")", kFFFD + kFFFD},
      {R"("\ud800\n")", kFFFD + "\n"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      // An escaped backslash: the text "\ud800", no escape at all.
      {R"("\\ud800")", "\\ud800"},
      {R"({"\ud800":["\udfff"]})", nlohmann::json{{kFFFD, {kFFFD}}}},
  };
  for (const auto& c : cases) {
    auto got = ParseJSON(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // And so do the readers of objects.
  auto obj = Unstructured::FromJSON(R"({"metadata":{"name":"a\ud800"}})");
  ASSERT_TRUE(obj.ok()) << obj.status().message();
  EXPECT_EQ(obj->GetName(), "a" + kFFFD);
}

TEST(ParseJSON, BoundsDepthAndNamesNoText) {
  const std::string too_deep = "JSON nested deeper than 1000 levels";
  struct Case {
    std::string name;
    std::string in;
    std::string error;  // empty: parses
  };
  std::vector<Case> cases = {
      {"arrays at the bound", Nested(kMaxJSONDepth), ""},
      {"objects at the bound", Nested(kMaxJSONDepth, true), ""},
      {"arrays beyond", Nested(kMaxJSONDepth + 1), too_deep},
      {"objects beyond", Nested(kMaxJSONDepth + 1, true), too_deep},
      {"beyond, never closed", std::string(300000, '['), too_deep},
      {"brackets in a string do not nest", "\"" + std::string(5000, '[') + "\"", ""},
      {"empty", "", "unexpected end of JSON input"},
      {"broken", R"({"secret":"s3cr3t",)", "invalid JSON at byte 20"},
      {"number out of range", "1e400", "invalid JSON: number out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseJSON(c.in);
    EXPECT_EQ(got.status().message(), c.error);
  }
}

// Each reader of text from the API server or from files stops at the bound
// before building anything.
TEST(ParseJSON, EveryReaderOfOutsideTextIsBounded) {
  const std::string deep = R"({"spec":)" + Nested(kMaxJSONDepth + 1) + "}";
  auto fake = std::make_shared<testing::FakeClient>();
  fake->ServeRaw([&](const std::string&) -> Result<std::string> { return deep; });
  struct Case {
    std::string name;
    std::function<Status()> read;
    std::string error;  // a part of the error
  };
  std::vector<Case> cases = {
      {"object", [&] { return Unstructured::FromJSON(deep).status(); }, "nested deeper"},
      {"list", [&] { return UnstructuredList::FromJSON(R"({"items":[)" + deep + "]}").status(); },
       "invalid JSON list: JSON nested deeper"},
      // The item is refused alone, and told; the listing goes on past it.
      {"list read item by item",
       [&] {
         Status told;
         ListStreamParser parser([](Unstructured&) { return Status::Error("item built"); },
                                 [&](const Unstructured&, const Status& s) { told = s; });
         if (Status s = parser.Feed(R"({"items":[)" + deep + "]}"); !s.ok()) return s;
         return told;
       },
       "JSON nested deeper"},
      {"three-way patch", [&] { return CreateThreeWayMergePatch(deep, "{}", "{}").status(); },
       "invalid JSON document in original: JSON nested deeper"},
      {"YAML", [&] { return YAMLToJSON(Nested(kMaxJSONDepth + 1)).status(); }, "YAML"},
      {"discovery",
       [&] { return DiscoveryClient(fake).ServerVersion(Context::Background()).status(); },
       "invalid discovery answer of /version"},
      // An error body that is no Status: the code's own error, body unread.
      {"error body", [&] { return ErrorFromResponse(503, deep, "application/json"); },
       "the server is currently unable to handle the request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = c.read();
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.message().find(c.error), std::string::npos) << s.message();
  }
}

}  // namespace
}  // namespace platform::kube
