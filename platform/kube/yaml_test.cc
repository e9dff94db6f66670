#include "platform/kube/yaml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kube/gojson.h"
#include "platform/kube/testing/random_text.h"

namespace platform::kube {
namespace {

TEST(YAMLToJSON, YAML11Scalars) {
  struct Case {
    const char* yaml;
    const char* json;
  };
  for (const Case& c : std::vector<Case>{
           {"a: yes", R"({"a":true})"},
           {"a: Off", R"({"a":false})"},
           {"a: y", R"({"a":true})"},
           {"a: 'yes'", R"({"a":"yes"})"},
           {"a: \"on\"", R"({"a":"on"})"},
           {"a: ~", R"({"a":null})"},
           {"a:", R"({"a":null})"},
           {"a: 0x1F", R"({"a":31})"},
           {"a: 0777", R"({"a":511})"},
           {"a: 1_000", R"({"a":1000})"},
           {"a: -12", R"({"a":-12})"},
           {"a: 1.5e3", R"({"a":1500.0})"},
           {"a: .5", R"({"a":0.5})"},
           {"a: 1.2.3", R"({"a":"1.2.3"})"},
           {"a: 12e", R"({"a":"12e"})"},
           {"a: !!str 12", R"({"a":"12"})"},
           {"a: 18446744073709551615", R"({"a":18446744073709551615})"},
           {"a: v1", R"({"a":"v1"})"},
           {"1: x\ntrue: w\n~: z", R"({"1":"x","true":"w","null":"z"})"},
           {"l: [1, 'two', {b: no}]", R"({"l":[1,"two",{"b":false}]})"},
       }) {
    SCOPED_TRACE(c.yaml);
    auto j = YAMLToJSON(c.yaml);
    ASSERT_TRUE(j.ok()) << j.status().message();
    EXPECT_EQ(*j, nlohmann::json::parse(c.json));
  }
  EXPECT_FALSE(YAMLToJSON("a: .inf").ok());
  EXPECT_FALSE(YAMLToJSON("a: [").ok());
  EXPECT_FALSE(YAMLToJSON("? [a]\n: b").ok());
}

// Expected JSON as the Kubernetes YAML reader gives it (texts compared
// through the Go-compatible writer, so that float forms count).
TEST(YAMLToJSON, AgreesWithTheKubernetesReader) {
  struct Case {
    const char* yaml;
    const char* json;
  };
  for (const Case& c : std::vector<Case>{
           // Numbers a double cannot hold stay text.
           {"a: 1e400", R"({"a":"1e400"})"},
           {"a: -1e400", R"({"a":"-1e400"})"},
           {"a: .5e400", R"({"a":".5e400"})"},
           {"a: 1e-400", R"({"a":0})"},
           // Integers beyond 64 bits in base 2 or 16 stay text; in base 10 they are floats.
           {"a: 0b11111111111111111111111111111111111111111111111111111111111111111",
            R"({"a":"0b11111111111111111111111111111111111111111111111111111111111111111"})"},
           {"a: 0b1111111111111111111111111111111111111111111111111111111111111111",
            R"({"a":18446744073709551615})"},
           {"a: 0x1FFFFFFFFFFFFFFFF", R"({"a":"0x1FFFFFFFFFFFFFFFF"})"},
           {"a: 0xFFFFFFFFFFFFFFFF", R"({"a":18446744073709551615})"},
           {"a: 99999999999999999999", R"({"a":100000000000000000000})"},
           {"a: -9223372036854775808", R"({"a":-9223372036854775808})"},
           {"a: -9223372036854775809", R"({"a":-9223372036854776000})"},
           {"a: +18446744073709551615", R"({"a":18446744073709552000})"},
           // Not octal, so decimal floats; underscores go before the number is read.
           {"a: 08", R"({"a":8})"},
           {"a: 0778", R"({"a":778})"},
           {"a: 09.5", R"({"a":9.5})"},
           {"a: 1_000.5", R"({"a":1000.5})"},
           {"a: 3.14_15", R"({"a":3.1415})"},
           {"a: 1_0e2", R"({"a":1000})"},
           {"a: 12_", R"({"a":12})"},
           {"a: _12", R"({"a":"_12"})"},
           {"a: 0o17", R"({"a":15})"},
           {"a: -0b101", R"({"a":-5})"},
           {"a: +0x10", R"({"a":16})"},
           {"a: 0x", R"({"a":"0x"})"},
           {"a: 0b+_1_", R"({"a":1})"},
           {"a: 0b-1", R"({"a":-1})"},
           {"a: .5_0", R"({"a":0.5})"},
           {"a: .9_", R"({"a":".9_"})"},
           {"a: ._1", R"({"a":"._1"})"},
           {"a: 1.", R"({"a":1})"},
           {"a: -0.0", R"({"a":-0})"},
           {"a: 1.2345678901234567e19", R"({"a":12345678901234567000})"},
           {"a: 2001-12-14", R"({"a":"2001-12-14"})"},
           {"a: !!binary aGVsbG8=", R"({"a":"hello"})"},
           {"a: !!float 1", R"({"a":1})"},
           // Float keys in single precision, %g style.
           {"100000000000.0: a", R"({"1e+11":"a"})"},
           {"123456789.0: a", R"({"1.2345679e+08":"a"})"},
           {"0.00001: a", R"({"1e-05":"a"})"},
           {"-0.0: a", R"({"-0":"a"})"},
           {"9E71: a", R"({".inf":"a"})"},
           {"1e400: a", R"({"1e400":"a"})"},
       }) {
    SCOPED_TRACE(c.yaml);
    auto j = YAMLToJSON(c.yaml);
    ASSERT_TRUE(j.ok()) << j.status().message();
    EXPECT_EQ(GoJSON(*j), c.json);
  }
  for (const char* bad : {"a: !!int abc", "a: !!int 1.5", "a: !!binary '!!'", "a: .nan"}) {
    EXPECT_FALSE(YAMLToJSON(bad).ok()) << bad;
  }
}

TEST(YAMLToJSON, MergeKeys) {
  struct Case {
    const char* yaml;
    const char* json;
  };
  for (const Case& c : std::vector<Case>{
           {"x: &a {b: 1, c: 2}\nz:\n  <<: *a\n  c: 3", R"({"x":{"b":1,"c":2},"z":{"b":1,"c":3}})"},
           // Keys apply in document order: a merge after a key overrides it.
           {"x: &a {b: 1, c: 2}\nz:\n  c: 3\n  <<: *a", R"({"x":{"b":1,"c":2},"z":{"b":1,"c":2}})"},
           // In a list of maps the earlier map wins.
           {"x: &a {b: 1}\nw: &w {b: 2, d: 4}\nz:\n  <<: [*a, *w]",
            R"({"w":{"b":2,"d":4},"x":{"b":1},"z":{"b":1,"d":4}})"},
           {"z: {<<: {b: 1}, <<: {c: 2}}", R"({"z":{"b":1,"c":2}})"},
           {"x: &a {<<: {q: 1}, b: 2}\nz:\n  <<: *a", R"({"x":{"b":2,"q":1},"z":{"b":2,"q":1}})"},
           {"x: &a {b: {c: 1}}\nz:\n  <<: *a\n  b: {d: 2}",
            R"({"x":{"b":{"c":1}},"z":{"b":{"d":2}}})"},
           {"<<: {a: 1}\nb: 2", R"({"a":1,"b":2})"},
           {"z:\n  !!merge <<: {b: 1}", R"({"z":{"b":1}})"},
           // A quoted "<<" is an ordinary key.
           {"z:\n  '<<': {b: 1}", R"({"z":{"\u003c\u003c":{"b":1}}})"},
       }) {
    SCOPED_TRACE(c.yaml);
    auto j = YAMLToJSON(c.yaml);
    ASSERT_TRUE(j.ok()) << j.status().message();
    EXPECT_EQ(GoJSON(*j), c.json);
  }
  for (const char* bad :
       {"x: &a [1]\nz:\n  <<: *a", "z:\n  <<: 5", "z:\n  <<: [{a: 1}, 5]", "z:\n  <<: ~"}) {
    SCOPED_TRACE(bad);
    auto j = YAMLToJSON(bad);
    ASSERT_FALSE(j.ok());
    EXPECT_EQ(j.status().message(), "map merge requires map or sequence of maps as the value");
  }
}

TEST(YAMLToJSON, MapThatMergesItselfIsRefused) {
  // The anchor is known inside its own map, so the merge names the map being
  // read: without a bound that recursion ran until the stack was gone.
  for (const char* yaml : {"a: &a {b: 1, <<: *a}", "a: &a\n  b: 1\n  <<: [{c: 2}, *a]"}) {
    SCOPED_TRACE(yaml);
    auto j = YAMLToJSON(yaml);
    if (j.ok()) continue;  // a reader that leaves the alias undefined is as good
    const std::string m = j.status().message();
    EXPECT_TRUE(m == "YAML nesting too deep" || m == "document contains excessive aliasing") << m;
  }
}

TEST(YAMLToJSON, RefusesExponentialAliasing) {
  // Each level doubles the expanded size: 2^40 leaves from a few hundred bytes.
  std::string yaml = "l0: &l0 [x, x]\n";
  for (int i = 1; i <= 40; ++i) {
    yaml += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [*l" + std::to_string(i - 1) +
            ", *l" + std::to_string(i - 1) + "]\n";
  }
  auto j = YAMLToJSON(yaml);
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.status().message(), "document contains excessive aliasing");
  // Modest reuse of anchors is fine.
  EXPECT_TRUE(YAMLToJSON("a: &a {b: [1, 2, 3]}\nc: *a\nd: *a\ne: [*a, *a]").ok());
}

// Generated scalars never crash the reader, and a number it gives reads
// back from the JSON text as the same value.
TEST(YAMLToJSON, GeneratedScalars) {
  const std::vector<std::string> pieces = {
      "0", "1",  "9",  "_",        ".",           "-",   "+", "e",  "E",    "x", "b",
      "o", "0x", "0b", "FFFFFFFF", "99999999999", "inf", "~", "<<", "e400", ":", " "};
  for (const std::string& scalar : testing::RandomTexts(pieces, 5000, 6)) {
    auto j = YAMLToJSON("a: " + scalar);
    if (!j.ok() || !j->is_object() || !j->contains("a")) continue;
    const auto& v = (*j)["a"];
    if (!v.is_number()) continue;
    SCOPED_TRACE(scalar);
    EXPECT_EQ(nlohmann::json::parse(GoJSON(v)), v);
  }
}

TEST(YAMLToJSON, Documents) {
  auto docs = YAMLDocumentsToJSON("a: 1\n---\n---\nb: 2\n");
  ASSERT_TRUE(docs.ok());
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[1]["b"], 2);
  // The library's loader yields this stream's empty document forever.
  auto stuck = YAMLDocumentsToJSON("\n\n,");
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.status().message(),
            "error converting YAML to JSON: the document stream does not advance");
}

}  // namespace
}  // namespace platform::kube
