#include "platform/jsonreader/json_reader.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "platform/kube/gojson.h"
#include "platform/kube/testing/typed_json.h"

namespace platform::jsonreader {
namespace {

using nlohmann::json;
using platform::kube::ParseJSON;
using platform::kube::testing::TypedJSON;

// What a reader made of a text: the typed value, or the error.
struct Reading {
  bool ok;
  std::string text;
  bool operator==(const Reading&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Reading& o) {
  return os << (o.ok ? "value " : "error ") << o.text.substr(0, 200);
}

// The library's reading, its errors worded as ParseJSON words them.
Reading LibraryReading(const std::string& text) {
  try {
    return {true, TypedJSON(json::parse(text))};
  } catch (const json::parse_error& e) {
    return {false, "invalid JSON at byte " + std::to_string(e.byte)};
  } catch (const json::exception&) {
    return {false, "invalid JSON: number out of range"};
  }
}

Reading OurReading(const std::string& text) {
  auto got = ParseJSON(text);
  if (!got.ok()) return {false, got.status().message()};
  return {true, TypedJSON(*got)};
}

// A list as the API server writes one, with a little of everything.
const std::string kListSample =
    R"({"apiVersion":"v1","items":[{"data":{"a.txt":"line\n\"q\"\ttab\\ \u00e9\ud83d\ude00 é€😀",)"
    R"("n":"-0"},"metadata":{"labels":{},"name":"cm-1","resourceVersion":"18446744073709551615"},)"
    R"("spec":[0,-0,-0.0,1.5e-3,-9223372036854775808,18446744073709551616,true,false,null]}],)"
    R"("kind":"ConfigMapList","metadata":{"continue":""}} )";

TEST(ReadJSON, ReadsWhatTheLibraryReadsWithTheSameTypes) {
  const std::string long_run(40, 'x');
  const std::vector<std::string> texts = {
      // Integers at the edges of int64 and uint64, and past them (doubles).
      "0", "-0", "0.0", "-0.0", "9223372036854775807", "9223372036854775808",
      "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
      "18446744073709551616", "-18446744073709551616", "123456789012345678901234567890",
      // Doubles: rounding, the largest, the smallest, underflow to zero.
      "1.5", "1E5", "1e+5", "1e-5", "-2.5E-10", "0.1", "9007199254740993", "9007199254740993.0",
      "1.7976931348623157e308", "4.9e-324", "2.2250738585072011e-308", "1e-400", "-1e-400",
      "0." + std::string(200, '0') + "1", std::string(300, '9') + ".5",
      // Escapes, \u0000 among them, and surrogate pairs.
      R"("\"\\\/\b\f\n\r\t")", R"("\u0000\u001f\u0041\u00e9\u20AC\uFFFF")",
      R"("\ud83d\ude00\uDBFF\uDFFF")",
      // UTF-8 at the edges of each length; DEL and the like need no escape.
      "\"\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\"",
      "\"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\x7f~\"",
      // Plain runs longer than one block, broken by each kind of byte.
      "\"" + long_run + "\\n" + long_run + "\xc3\xa9" + long_run + "\"",
      // A byte order mark, then whitespace.
      "\xef\xbb\xbf{}", "\xef\xbb\xbf \r\n\t[1]",
      // Whitespace everywhere it may stand.
      " \t\n\r[ 1 ,\n\"a\"\t, { \"k\" : [ ] , \"l\":{}}\r]\n ",
      // Repeated keys keep the last value, whatever it replaces.
      R"({"a":1,"b":2,"a":3})", R"({"a":{"x":[1]},"a":null})", R"({"a":[1],"b":0,"a":{"b":2}})",
      R"({"a":"x","a":true,"a":false})", R"({"a":1,"a":-1,"a":1.5})",
      // Keys out of order, and the empty key.
      R"({"c":1,"b":2,"a":3,"":4,"bb":5})",
      // The library takes a NUL byte where a token may start for the end.
      std::string("{}\0", 3), std::string("[1] \0 x", 7), "[]", "{}", "[[],{}]", "\"\"", "true",
      "false", "null", "[null,true,false]", kListSample};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 100));
    const Reading want = LibraryReading(text);
    ASSERT_TRUE(want.ok);
    EXPECT_EQ(OurReading(text), want);
  }
}

TEST(ReadJSON, RefusesWhatTheLibraryRefusesAtItsOffset) {
  const std::vector<std::string> texts = {
      // Structure.
      R"({"secret":"s3cr3t",)", "[1 2]", "[1,]", "[,1]", R"({"a" 1})", "{1:2}", R"({"a":1,})",
      R"({"a":})", R"({"a"})", "{", "[", "]", "}", ",", ":", "[1,2", R"({"a":)", R"({"a")",
      R"({"a":1])", "[1}", R"({"a":1 "b\x"})", "[1 2.5e]", R"([1 "ab)",
      // Literals.
      "tru", "nulx", "[tru]", "tXue", "True", "nan", "Infinity",
      // Numbers.
      "-", "-a", "01", "[01]", "-01", "1.", "1.e5", "1e", "1e+", "1E-x", "+1", ".5", "0x10",
      "1.5.2", "--1",
      // Strings: cut short, control bytes, bad escapes.
      "\"abc", "\"a\x01b\"", "\"tab\there\"", "\"nl\nhere\"", R"("\x")", R"("\u12g4")", R"("\u12")",
      R"("\)", R"("\ud800\uzzzz")", R"("\ud83d\ude0)", "\"\\\xc3\xa9\"",
      // UTF-8 that is not well-formed.
      "\"\x80\"", "\"\xbf\"", "\"\xc0\xaf\"", "\"\xc1\xbf\"", "\"\xc3\"", "\"\xc3\x41\"",
      "\"\xe0\x80\x80\"", "\"\xe0\x9f\xbf\"", "\"\xed\xa0\x80\"", "\"\xed\xbf\xbf\"",
      "\"\xf0\x8f\xbf\xbf\"", "\"\xf4\x90\x80\x80\"", "\"\xf5\x80\x80\x80\"", "\"\xff\"",
      "\"\xe2\x82\"", "\"\xf0\x9f\x98\"", "\xc3\xa9",
      // Byte order marks: cut, alone, twice, after whitespace.
      "\xef", "\xef\xbb", "\xef{}", "\xef\xbb{}", "\xef\xbb\xbf", "\xef\xbb\xbf\xef\xbb\xbf{}",
      " \xef\xbb\xbf{}",
      // Whitespace JSON does not know, and anything after the value.
      "\f[]", "[\v]", "\xc2\xa0[]", "{} x", "{}}", "1 2", "[1] \"abc", "[1] \"ab\x01\"",
      "{\"a\":1} 1e5x", "1true", std::string("\0", 1), std::string("[1,\0]", 5),
      std::string("{\"a\0\":1}", 8), "  ",
      // Numbers beyond a double.
      "1e400", "-1e400", "[1,2," + std::string(400, '9') + "]"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const Reading want = LibraryReading(text);
    ASSERT_FALSE(want.ok);
    EXPECT_EQ(OurReading(text), want);
  }
  // The offsets the readers of secrets and tokens rely on.
  EXPECT_EQ(ParseJSON(R"({"secret":"s3cr3t",)").status().message(), "invalid JSON at byte 20");
  EXPECT_EQ(ParseJSON("").status().message(), "unexpected end of JSON input");
}

TEST(ReadJSON, EveryPrefixOfADocumentFailsWhereTheLibraryFails) {
  for (const std::string& doc : {kListSample, "\xef\xbb\xbf" + kListSample}) {
    for (size_t n = 1; n + 1 < doc.size(); ++n) {
      const std::string prefix = doc.substr(0, n);
      SCOPED_TRACE(prefix);
      const Reading want = LibraryReading(prefix);
      ASSERT_FALSE(want.ok);
      ASSERT_EQ(OurReading(prefix), want);
    }
  }
}

TEST(ReadJSON, ChecksUTF8AsTheLibraryDoes) {
  // Every pair of bytes after a non-ASCII lead, and for the longer forms
  // the bytes at the edges of each range in each later place.
  const std::vector<int> edges = {0x00, 0x22, 0x41, 0x7f, 0x80, 0x8f,
                                  0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xff};
  std::vector<std::string> texts;
  for (int lead = 0x80; lead <= 0xff; ++lead) {
    for (int second = 0; second <= 0xff; ++second)
      texts.push_back({static_cast<char>(lead), static_cast<char>(second)});
    if (lead < 0xe0) continue;
    for (int second : edges) {
      for (int third : edges) {
        texts.push_back(
            {static_cast<char>(lead), static_cast<char>(second), static_cast<char>(third)});
        if (lead < 0xf0) continue;
        for (int fourth : edges) {
          texts.push_back({static_cast<char>(lead), static_cast<char>(second),
                           static_cast<char>(third), static_cast<char>(fourth)});
        }
      }
    }
  }
  for (const auto& bytes : texts) {
    const std::string text = "\"" + bytes + "\"";
    ASSERT_EQ(OurReading(text), LibraryReading(text)) << ::testing::PrintToString(bytes);
  }
}

// Arrays nested `depth` levels around `inner`.
std::string NestArrays(int depth, const std::string& inner) {
  return std::string(static_cast<size_t>(depth), '[') + inner +
         std::string(static_cast<size_t>(depth), ']');
}

TEST(ReadJSON, BoundsTheNestingNotTheCount) {
  const std::string too_deep = "JSON nested deeper than 1000 levels";
  std::string siblings = "[";
  for (int i = 0; i < 5000; ++i) siblings += i ? ",[{}]" : "[{}]";
  siblings += "]";
  struct Case {
    std::string name;
    std::string in;
    std::string error;  // empty: read as the library reads it
  };
  const std::vector<Case> cases = {
      {"many containers, shallow", siblings, ""},
      {"down and up again at the bound",
       "[" + NestArrays(999, "1") + "," + NestArrays(998, "{}") + "]", ""},
      {"an object at the bound", NestArrays(999, "{}"), ""},
      {"an object past the bound", NestArrays(1000, "{}"), too_deep},
      {"past the bound after a way back",
       "[" + NestArrays(999, "1") + "," + NestArrays(1000, "1") + "]", too_deep},
      // Nothing past the fault is looked at.
      {"a fault before the depth", "[x" + NestArrays(2000, ""), "invalid JSON at byte 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reading got = OurReading(c.in);
    if (c.error.empty()) {
      EXPECT_EQ(got, LibraryReading(c.in));
    } else {
      EXPECT_EQ(got, (Reading{false, c.error}));
    }
  }
}

TEST(ReadJSON, ReadsNumbersInTheCLocale) {
  // A process whose locale writes decimals with a comma still reads a
  // point; the library reads it so.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = old ? old : "C";
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr &&
      std::setlocale(LC_NUMERIC, "fr_FR.UTF-8") == nullptr) {
    GTEST_SKIP() << "no locale with a decimal comma";
  }
  auto got = ParseJSON("[1.5,2e-1]");
  std::setlocale(LC_NUMERIC, saved.c_str());
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(TypedJSON(*got), TypedJSON(json::array({1.5, 0.2})));
}

}  // namespace
}  // namespace platform::jsonreader
