#include "platform/log/format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

namespace platform::log_ {
namespace {

using ::testing::MatchesRegex;

// 2026-01-02T03:04:05Z
const auto kTime = std::chrono::system_clock::from_time_t(1767323045);

class FormatTest : public ::testing::Test {
 protected:
  // Records carry the local time zone; pin it so the texts are exact.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_tz_;
};

TEST_F(FormatTest, JSONHoldsRecordKeysAndFieldsInNameOrder) {
  std::vector<Field> fields = {{"component", "sync-agent"},
                               {"count", 3},
                               {"ratio", 1.5},
                               {"on", true},
                               {"error", Status::Error("boom \"x\"")},
                               {"none", Value()}};
  std::string rec = FormatRecord(Format::kJSON, kTime, Level::kWarn, "hello\nworld", fields);
  EXPECT_EQ(rec,
            "{\"component\":\"sync-agent\",\"count\":3,\"error\":\"boom \\\"x\\\"\","
            "\"level\":\"warning\",\"msg\":\"hello\\nworld\",\"none\":null,\"on\":true,"
            "\"ratio\":1.5,\"time\":\"2026-01-02T03:04:05Z\"}\n");
  auto parsed = nlohmann::json::parse(rec);
  EXPECT_EQ(parsed["msg"], "hello\nworld");
}

TEST_F(FormatTest, FieldsNamedLikeRecordKeysAreMovedAside) {
  std::vector<Field> fields = {{"msg", "mine"}, {"time", 1}, {"level", "x"}};
  auto parsed =
      nlohmann::json::parse(FormatRecord(Format::kJSON, kTime, Level::kInfo, "theirs", fields));
  EXPECT_EQ(parsed["msg"], "theirs");
  EXPECT_EQ(parsed["level"], "info");
  EXPECT_EQ(parsed["fields.msg"], "mine");
  EXPECT_EQ(parsed["fields.time"], 1);
  EXPECT_EQ(parsed["fields.level"], "x");
}

TEST_F(FormatTest, JSONStaysValidForControlCharactersAndNonFiniteNumbers) {
  std::vector<Field> fields = {{"raw", std::string("a\x01"
                                                   "b")},
                               {"inf", 1.0 / 0.0}};
  auto parsed =
      nlohmann::json::parse(FormatRecord(Format::kJSON, kTime, Level::kInfo, "m", fields));
  EXPECT_EQ(parsed["raw"],
            "a\x01"
            "b");
  EXPECT_EQ(parsed["inf"], "inf");
}

TEST_F(FormatTest, TextPutsTimeFirstAndQuotesWhereNeeded) {
  std::vector<Field> fields = {{"zeta", "plain-value_1.2/x@y"},
                               {"alpha", "two words"},
                               {"empty", ""},
                               {"error", Status::Error("failed: \"x\"")}};
  EXPECT_EQ(FormatRecord(Format::kText, kTime, Level::kError, "run failed", fields),
            "time=\"2026-01-02T03:04:05Z\" level=error msg=\"run failed\" alpha=\"two words\" "
            "empty= error=\"failed: \\\"x\\\"\" zeta=plain-value_1.2/x@y\n");
  EXPECT_EQ(FormatRecord(Format::kText, kTime, Level::kInfo, "ok", {}),
            "time=\"2026-01-02T03:04:05Z\" level=info msg=ok\n");
}

TEST_F(FormatTest, TimeCarriesTheZoneOffset) {
  setenv("TZ", "XST-05:30", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339(kTime), "2026-01-02T08:34:05+05:30");
  setenv("TZ", "YST+03", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339(kTime), "2026-01-02T00:04:05-03:00");
}

TEST(LevelTest, NamesAndParsing) {
  EXPECT_EQ(LevelName(Level::kWarn), "warning");
  EXPECT_EQ(LevelName(static_cast<Level>(7)), "unknown");
  struct Case {
    const char* text;
    Level want;
  } cases[] = {{"panic", Level::kPanic}, {"FATAL", Level::kFatal},  {"Error", Level::kError},
               {"warn", Level::kWarn},   {"WARNING", Level::kWarn}, {"info", Level::kInfo},
               {"debug", Level::kDebug}, {"trace", Level::kTrace}};
  for (const Case& c : cases) {
    auto got = ParseLevel(c.text);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  auto bad = ParseLevel("verbose");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "not a valid log level: \"verbose\"");
}

}  // namespace
}  // namespace platform::log_
