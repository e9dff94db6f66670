#include "platform/kube/gojson.h"

#include <gtest/gtest.h>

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
      {1.5, "1.5"},
      {100.0, "100"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {int64_t{-42}, "-42"},
      {uint64_t{18446744073709551615ull}, "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoJSON(c.in), c.want) << c.in.dump();
}

}  // namespace
}  // namespace platform::kube
