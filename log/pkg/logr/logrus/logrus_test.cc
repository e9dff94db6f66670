/*
 * Checks the key/value bridge by the records it produces. A fixture holds an in-memory output,
 * builds a bridge over a JSON logger writing to it, and parses what was captured back into
 * objects. Table tests swap in a new output before building each case's logger, which keeps the
 * records of one case out of the next.
 */
#include "log/pkg/logr/logrus/logrus.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/log/testing/capture.h"

namespace log_::pkg::logr::logrus {
namespace {

using platform::Status;
using platform::log_::Format;
using platform::log_::Level;
using platform::log_::Logger;
using platform::log_::testing::CaptureOutput;

class BridgeTest : public ::testing::Test {
 protected:
  // Uses out_ as it is at the call, so a test that replaces the output must do so first.
  platform::log_::KVLogger Bridge(Level level) {
    return LogrusLogger(Logger(out_, level, Format::kJSON));
  }
  std::vector<nlohmann::json> Records() {
    std::vector<nlohmann::json> r;
    for (const auto& s : out_->records()) r.push_back(nlohmann::json::parse(s));
    return r;
  }
  std::shared_ptr<CaptureOutput> out_ = std::make_shared<CaptureOutput>();
};

TEST_F(BridgeTest, VerbosityMapsOntoLevels) {
  // Verbosity 1 is dropped at info and written at debug; 5 is clamped to 2 and so comes out as
  // trace.
  struct Case {
    int v;
    Level logger_level;
    bool written;
    const char* level;
  } cases[] = {
      {0, Level::kInfo, true, "info"},   {1, Level::kInfo, false, ""},
      {1, Level::kDebug, true, "debug"}, {2, Level::kDebug, false, ""},
      {5, Level::kTrace, true, "trace"}, {0, Level::kWarn, false, ""},
  };
  for (const Case& c : cases) {
    out_ = std::make_shared<CaptureOutput>();
    auto logger = Bridge(c.logger_level).V(c.v);
    EXPECT_EQ(logger.Enabled(), c.written) << c.v;
    logger.Info("m");
    auto records = Records();
    ASSERT_EQ(records.size(), c.written ? 1u : 0u) << c.v;
    if (c.written) {
      EXPECT_EQ(records[0]["level"], c.level);
    }
  }
}

TEST_F(BridgeTest, ErrorIsWrittenAtAnyVerbosityWithTheErrorField) {
  // An info message at V(3) would be trace and dropped by this logger, but the error is written
  // regardless. The caller's pair "error", "mine" gives way to the Status.
  Bridge(Level::kInfo).V(3).Error(Status::Error("boom"), "failed", "name", "x", "error", "mine");
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "error");
  EXPECT_EQ(records[0]["msg"], "failed");
  EXPECT_EQ(records[0]["name"], "x");
  EXPECT_EQ(records[0]["error"], "boom");
}

TEST_F(BridgeTest, NamesBecomeTheComponentAndReplaceEachOther) {
  auto logger = Bridge(Level::kInfo).WithName("a");
  logger.WithName("b").WithValues("controller", "intent").Info("m", "n", 2);
  // Logged through the outer logger after the derived one was used, to show that derivation left
  // it unchanged.
  logger.Info("outer");
  auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["component"], "b");
  EXPECT_EQ(records[0]["controller"], "intent");
  EXPECT_EQ(records[0]["n"], 2);
  EXPECT_EQ(records[1]["component"], "a");
  EXPECT_FALSE(records[1].contains("controller"));
}

TEST_F(BridgeTest, MalformedPairsAreReportedAndTheMessageStillWritten) {
  // In the last case "a" is kept, the key true stops the reading, and the well-formed pair "c", 3
  // behind it is dropped as well.
  struct Case {
    const char* name;
    std::function<void(const platform::log_::KVLogger&)> call;
    const char* fault;
    nlohmann::json kept;
  } cases[] = {
      {"odd", [](const auto& l) { l.Info("m", "k"); },
       "odd number of arguments passed as key-value pairs for logging", nlohmann::json::object()},
      {"odd after pairs",
       [](const auto& l) { l.Info("m", "a", 1, "k"); },
       "odd number of arguments passed as key-value pairs for logging",
       {{"a", 1}}},
      {"int key", [](const auto& l) { l.Info("m", 1, 2); }, "keys must be strings, got: int",
       nlohmann::json::object()},
      {"bool key after pairs",
       [](const auto& l) { l.Info("m", "a", "b", true, 2, "c", 3); },
       "keys must be strings, got: bool",
       {{"a", "b"}}},
  };
  for (const Case& c : cases) {
    out_ = std::make_shared<CaptureOutput>();
    c.call(Bridge(Level::kInfo).WithName("comp"));
    auto records = Records();
    // The fault comes first because the pairs are read before the message is logged.
    ASSERT_EQ(records.size(), 2u) << c.name;
    EXPECT_EQ(records[0]["msg"], "error from handling fields") << c.name;
    EXPECT_EQ(records[0]["level"], "error") << c.name;
    EXPECT_EQ(records[0]["error"], c.fault) << c.name;
    EXPECT_EQ(records[0]["component"], "comp") << c.name;
    auto msg = records[1];
    EXPECT_EQ(msg["msg"], "m") << c.name;
    // With these four keys removed, equality also shows that no unexpected field was added.
    for (const char* k : {"level", "msg", "time", "component"}) msg.erase(k);
    EXPECT_EQ(msg, c.kept) << c.name;
  }
}

TEST_F(BridgeTest, WithValuesFaultIsReportedAndTheSinkStillReturned) {
  // The lone 7 is reported here, at derivation; the later Info has no pairs and adds only its own
  // record.
  auto logger = Bridge(Level::kInfo).WithValues("a", 1, 7);
  logger.Info("m");
  auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["msg"], "error from handling fields");
  EXPECT_EQ(records[1]["a"], 1);
}

TEST_F(BridgeTest, KeepsTheParentsFieldsAndAddsNone) {
  LogrusLogger(Logger(out_, Level::kInfo, Format::kJSON).WithField("x", "y")).Info("m");
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  // Level, msg, time and the parent's x make four.
  EXPECT_EQ(records[0].size(), 4u);
  EXPECT_EQ(records[0]["x"], "y");
}

}  // namespace
}  // namespace log_::pkg::logr::logrus
