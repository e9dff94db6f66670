#include "platform/manager/compact.h"

#include <gtest/gtest.h>

namespace platform::manager {
namespace {

TEST(CompactTest, RoundTripsEveryKindOfValue) {
  const std::vector<kube::Json> cases = {
      kube::Json::parse(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"a",
        "labels":{"app":"web"}},"spec":{"containers":[{"name":"c","ports":[{"containerPort":80}]}]}})"),
      kube::Json::object(),
      kube::Json::array(),
      kube::Json::parse(R"({"e":{},"a":[],"s":"","u":"héllo ☃ \u0000 x"})"),
      kube::Json::parse(R"([0, 23, 24, 255, 256, 65535, 65536, 4294967296, 18446744073709551615])"),
      kube::Json::parse(R"([-1, -24, -25, -256, -257, -9223372036854775808])"),
      kube::Json::parse(R"([0.5, 1.5, -2.25, 0.1, 1e300, -1e-300, 3.4028234663852886e38])"),
      kube::Json::parse(R"([true, false, null, [[[]]], {"k":[{"k":null}]}])"),
      kube::Json(std::string(70000, 'x')),
  };
  for (const auto& j : cases) {
    auto back = DecodeCompact(EncodeCompact(j));
    ASSERT_TRUE(back.ok()) << j.dump();
    EXPECT_EQ(*back, j);
    EXPECT_EQ(back->dump(), j.dump());
  }
}

TEST(CompactTest, RefusesTruncatedAndForeignInput) {
  auto bytes = EncodeCompact(kube::Json::parse(R"({"a":[1,"two",3.5],"b":{"c":true}})"));
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + n);
    EXPECT_FALSE(DecodeCompact(cut).ok()) << n;
  }
  const std::vector<std::vector<std::uint8_t>> foreign = {
      {0x42, 0x01, 0x02},                                      // a byte string
      {0x9f, 0x01, 0xff},                                      // an indefinite-length array
      {0xa1, 0x01, 0x02},                                      // a map with a number for a key
      {0x9b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},  // a huge array length
      {0x01, 0x02},                                            // bytes after the value
      {0xc0, 0x01},                                            // a tag
  };
  for (const auto& f : foreign) EXPECT_FALSE(DecodeCompact(f).ok());
}

}  // namespace
}  // namespace platform::manager
