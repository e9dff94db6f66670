#include "platform/log/logger.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "platform/log/testing/capture.h"

namespace platform::log_ {
namespace {

using testing::CaptureOutput;

nlohmann::json Parse(const std::string& record) { return nlohmann::json::parse(record); }

TEST(LoggerTest, WritesOnlyRecordsAtOrAboveItsLevel) {
  const Level all[] = {Level::kPanic, Level::kFatal, Level::kError, Level::kWarn,
                       Level::kInfo,  Level::kDebug, Level::kTrace};
  for (Level at : all) {
    auto out = std::make_shared<CaptureOutput>();
    Logger logger(out, at, Format::kJSON);
    logger.Log(Level::kPanic, "panic");
    logger.Error("error");
    logger.Warn("warn");
    logger.Info("info");
    logger.Debugf("debug %d", 1);
    logger.Trace("trace");
    std::vector<std::string> got;
    for (const auto& r : out->records()) got.push_back(Parse(r)["level"]);
    std::vector<std::string> want;
    for (auto [level, name] : {std::pair{Level::kPanic, "panic"},
                               {Level::kError, "error"},
                               {Level::kWarn, "warning"},
                               {Level::kInfo, "info"},
                               {Level::kDebug, "debug"},
                               {Level::kTrace, "trace"}}) {
      if (static_cast<uint32_t>(level) <= static_cast<uint32_t>(at)) want.push_back(name);
    }
    EXPECT_EQ(got, want) << LevelName(at);
  }
}

TEST(LoggerTest, DerivingAddsFieldsWithoutTouchingTheParent) {
  auto out = std::make_shared<CaptureOutput>();
  Logger parent = Logger(out, Level::kInfo, Format::kJSON).WithField("component", "a");
  Logger child = parent.WithField("component", "b").WithError(Status::Error("bad"));
  parent.Info("p");
  child.Infof("c %s", "x");
  auto records = out->records();
  ASSERT_EQ(records.size(), 2u);
  auto p = Parse(records[0]);
  auto c = Parse(records[1]);
  EXPECT_EQ(p["component"], "a");
  EXPECT_FALSE(p.contains("error"));
  EXPECT_EQ(c["component"], "b");
  EXPECT_EQ(c["error"], "bad");
  EXPECT_EQ(c["msg"], "c x");
}

TEST(LoggerTest, LineWriterMakesOneRecordPerLine) {
  auto out = std::make_shared<CaptureOutput>();
  Logger logger = Logger(out, Level::kInfo, Format::kJSON).WithField("component", "klog");
  {
    LineWriter w = logger.Writer(Level::kInfo);
    w.Write("first line\nsecond ");
    w.Write("line\nunterminated");
    // Lines below the logger's level are dropped like any record.
    LineWriter debug = logger.Writer(Level::kDebug);
    debug.Write("hidden\n");
  }
  auto records = out->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(Parse(records[0])["msg"], "first line");
  EXPECT_EQ(Parse(records[1])["msg"], "second line");
  EXPECT_EQ(Parse(records[2])["msg"], "unterminated");
  EXPECT_EQ(Parse(records[2])["component"], "klog");
}

TEST(LoggerTest, RecordsFromManyThreadsStayWhole) {
  auto out = std::make_shared<CaptureOutput>();
  Logger logger(out, Level::kInfo, Format::kJSON);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Logger mine = logger.WithField("thread", t);
      for (int i = 0; i < 200; ++i) mine.WithField("i", i).Info("tick");
    });
  }
  threads.clear();
  auto records = out->records();
  ASSERT_EQ(records.size(), 800u);
  for (const auto& r : records) EXPECT_EQ(Parse(r)["msg"], "tick");
}

TEST(LoggerTest, FatalWritesAndEndsWithStatusOne) {
  EXPECT_EXIT(Logger(StderrOutput(), Level::kInfo, Format::kText)
                  .Fatal("applying environment variables to configuration"),
              ::testing::ExitedWithCode(1),
              "level=fatal msg=\"applying environment variables to configuration\"");
}

TEST(LoggerTest, PanicWritesAndThrows) {
  auto out = std::make_shared<CaptureOutput>();
  Logger logger(out, Level::kInfo, Format::kJSON);
  EXPECT_THROW(logger.Panic("gone"), std::runtime_error);
  ASSERT_EQ(out->records().size(), 1u);
  EXPECT_EQ(Parse(out->records()[0])["level"], "panic");
}

TEST(LoggerTest, StandardLoggerIsTextAtInfo) {
  const Logger& std_logger = StandardLogger();
  EXPECT_EQ(std_logger.level(), Level::kInfo);
  EXPECT_EQ(std_logger.format(), Format::kText);
  EXPECT_EQ(std_logger.output(), StderrOutput());
}

}  // namespace
}  // namespace platform::log_
