#include "platform/strings/strings.h"

#include <gtest/gtest.h>

namespace platform::strings {
namespace {

TEST(Strings, LowerTrimQuote) {
  struct Case {
    std::string_view in, lower, trimmed, quoted;
  } cases[] = {
      {"", "", "", R"("")"},
      {"ConfigMap", "configmap", "ConfigMap", R"("ConfigMap")"},
      {" \t\v\fA b\r\n", " \t\v\fa b\r\n", "A b", R"(" \t\x0b\x0cA b\r\n")"},
      {"say \"hi\\\"", "say \"hi\\\"", "say \"hi\\\"", R"("say \"hi\\\"")"},
      {"\xc3\x84\x01", "\xc3\x84\x01", "\xc3\x84\x01", R"("\xc3\x84\x01")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(Lower(c.in), c.lower);
    EXPECT_EQ(Trim(c.in), c.trimmed);
    EXPECT_EQ(Quote(c.in), c.quoted);
  }
}

}  // namespace
}  // namespace platform::strings
