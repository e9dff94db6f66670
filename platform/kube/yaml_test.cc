#include "platform/kube/yaml.h"

#include <gtest/gtest.h>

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

TEST(YAMLToJSON, Documents) {
  auto docs = YAMLDocumentsToJSON("a: 1\n---\n---\nb: 2\n");
  ASSERT_TRUE(docs.ok());
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[1]["b"], 2);
}

}  // namespace
}  // namespace platform::kube
