#include "platform/strings/strings.h"

#include <gtest/gtest.h>

#include <typeinfo>

#include "platform/strings/demangle.h"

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

struct Probe {};

TEST(Strings, Demangle) {
  EXPECT_EQ(Demangle(typeid(Probe).name()), "platform::strings::(anonymous namespace)::Probe");
  EXPECT_EQ(Demangle(typeid(int).name()), "int");
  EXPECT_EQ(Demangle("not mangled"), "not mangled");
}

TEST(Strings, EqualFold) {
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_TRUE(EqualFold("Secrets", "sECRETS"));
  EXPECT_TRUE(EqualFold("intents.example.io", "INTENTS.Example.IO"));
  EXPECT_FALSE(EqualFold("secret", "secrets"));
  EXPECT_FALSE(EqualFold("a-b", "a_b"));
  EXPECT_FALSE(EqualFold("\xc3\xa4", "\xc3\x84"));  // only ASCII letters fold
}

std::optional<std::string> CallVSprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::optional<std::string> CallVSprintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::optional<std::string> out = VSprintf(fmt, args);
  va_end(args);
  return out;
}

TEST(Strings, Sprintf) {
  EXPECT_EQ(Sprintf("%d node(s) in %s state", 3, "WARNING"), "3 node(s) in WARNING state");
  EXPECT_EQ(Sprintf("%.6fs", 1.5), "1.500000s");
  EXPECT_EQ(Sprintf("%s", ""), "");
  // Longer than any first guess of a buffer.
  const std::string long_text(5000, 'x');
  EXPECT_EQ(Sprintf("[%s]", long_text.c_str()), "[" + long_text + "]");
  EXPECT_EQ(CallVSprintf("%s=%d", "a", 1), "a=1");
  EXPECT_EQ(CallVSprintf("%s", ""), "");
}

TEST(Strings, SprintfOfArgumentsThatDoNotFormat) {
  // A wide character that the "C" locale cannot encode.
  const wchar_t wide[] = {static_cast<wchar_t>(0x00e4), 0};
  EXPECT_EQ(CallVSprintf("%ls", wide), std::nullopt);
  EXPECT_EQ(Sprintf("%ls", wide), "");
}

}  // namespace
}  // namespace platform::strings
