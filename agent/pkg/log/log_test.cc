#include "agent/pkg/log/log.h"

#include <gtest/gtest.h>

#include "platform/log/testing/capture.h"

namespace agent::pkg::log_ {
namespace {

using platform::log_::Format;
using platform::log_::Level;
using platform::log_::Logger;

TEST(LogContextTest, CarriesTheLoggerToChildContexts) {
  auto out = std::make_shared<platform::log_::testing::CaptureOutput>();
  Logger logger = Logger(out, Level::kDebug, Format::kJSON).WithField("component", "handler");
  auto ctx = NewContext(platform::Context::Background(), logger);
  auto [child, cancel] = platform::WithCancel(ctx);
  FromContext(child).Debug("m");
  cancel();
  ASSERT_EQ(out->records().size(), 1u);
  EXPECT_NE(out->records()[0].find("\"component\":\"handler\""), std::string::npos);
}

TEST(LogContextTest, WithoutALoggerGivesTheStandardLogger) {
  Logger got = FromContext(platform::Context::Background());
  EXPECT_EQ(got.output(), platform::log_::StderrOutput());
  EXPECT_EQ(got.level(), Level::kInfo);
  EXPECT_EQ(got.format(), Format::kText);
}

}  // namespace
}  // namespace agent::pkg::log_
