/*
 * Checks what becomes of a throw inside a body: an error value, or text on standard error. Small
 * lambdas go through the catching helpers; a thrown Status comes back unchanged, other values gain
 * the panic prefix, and normal returns pass through.
 */
#include "agent/pkg/recovery/recovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <vector>

namespace agent::pkg::recovery {
namespace {

using platform::Result;
using platform::Status;

TEST(RecoveryTest, AThrownErrorEndsTheBodyAndIsReturned) {
  Status listen_err = Status::Error("address already in use");
  int steps_run = 0;
  Result<int> got = CatchPanic([&]() -> int {
    for (int step = 0; step < 3; ++step) {
      // Step 0 is counted, step 1 throws before the increment and step 2 is never reached, so
      // steps_run stays 1.
      if (step == 1) throw Status::Wrap("could not listen on pprof port: ", listen_err);
      ++steps_run;
    }
    return steps_run;
  });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "could not listen on pprof port: address already in use");
  // The wrapped cause can still be found after the throw, so callers may compare errors and not
  // only texts.
  EXPECT_TRUE(got.status().Is(listen_err));
  EXPECT_EQ(steps_run, 1);
}

TEST(RecoveryTest, NormalReturnsPassThrough) {
  Result<std::map<std::string, std::string>> value = CatchPanic([] {
    return std::map<std::string, std::string>{{"a", "b"}};
  });
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value->at("a"), "b");
  Status own = Status::Error("own");
  EXPECT_EQ(CatchPanic([&] { return own; }), own);
  EXPECT_TRUE(CatchPanic([] {}).ok());
}

TEST(RecoveryTest, OtherRaisedValuesBecomePanicErrors) {
  // `want` is compared as a prefix, because the standard library adds the index and size after its
  // range check text.
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* want;
  } cases[] = {
      {"text", [] { throw std::string("something broke"); }, "panic: something broke"},
      {"c text", [] { throw "plain"; }, "panic: plain"},
      {"exception", [] { throw std::runtime_error("bad state"); }, "panic: bad state"},
      {"index", [] { (void)std::vector<int>{}.at(3); }, "panic: vector::_M_range_check"},
      {"other", [] { throw 42; }, "panic: unknown panic value"},
  };
  for (const Case& c : cases) {
    Status s = CatchPanic(c.raise);
    EXPECT_THAT(s.message(), ::testing::StartsWith(c.want)) << c.name;
  }
}

TEST(RecoveryTest, ARaisedErrorValueIsReturnedItself) {
  Status raised = Status::Error("raised");
  Status got = CatchPanic([&] { throw raised; });
  EXPECT_EQ(got, raised);
}

TEST(RecoveryTest, WrapTurnsARaiseIntoTheReturnedError) {
  // Covers the four ways out: 0 throws an exception, 1 throws a Status, 2 returns an error and 3
  // returns success.
  auto handler = Wrap([](int n) -> Status {
    if (n == 0) throw std::runtime_error("zero");
    if (n == 1) throw Status::Wrap("step: ", Status::Error("x"));
    return n == 2 ? Status::Error("plain") : Status();
  });
  EXPECT_EQ(handler(0).message(), "panic: zero");
  EXPECT_EQ(handler(1).message(), "step: x");
  EXPECT_EQ(handler(2).message(), "plain");
  EXPECT_TRUE(handler(3).ok());
}

TEST(RecoveryTest, ReportWritesThePanicAndTheStackAndSwallows) {
  ::testing::internal::CaptureStderr();
  bool after = false;
  CatchPanicAndReport([] { throw Status::Wrap("step: ", Status::Error("boom")); });
  after = true;
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(after);
  // A thrown Status is reported by its message alone, without the lower-case "panic: ".
  EXPECT_THAT(err, ::testing::StartsWith("PANIC: step: boom\n"));
  // The format adds two newlines and each frame one, so more than 3 means at least 2 frames were
  // printed.
  EXPECT_GT(std::count(err.begin(), err.end(), '\n'), 3);
}

}  // namespace
}  // namespace agent::pkg::recovery
