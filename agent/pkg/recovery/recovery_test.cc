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

TEST(RecoveryTest, WithMessageChangesOnlyAHeldError) {
  auto ok = ToResult(std::string("v"), Status()).WithMessage("step");
  EXPECT_TRUE(ok.err().ok());
  Status cause = Status::Error("cause");
  auto empty = ToResult(1, cause).WithMessage("");
  EXPECT_EQ(empty.err(), cause);
  auto chained = ToResult(1, cause).WithMessage("inner").WithMessage("outer");
  EXPECT_EQ(chained.err().message(), "outer: inner: cause");
  EXPECT_TRUE(chained.err().Is(cause));
}

TEST(RecoveryTest, FirstFailingStepEndsTheChainWithItsMessage) {
  Status listen_err = Status::Error("address already in use");
  int steps_run = 0;
  Result<int> got = CatchPanic([&]() -> int {
    int a = ToResult(Result<int>(1)).WithMessage("first").Must();
    ++steps_run;
    int b = ToResult(0, listen_err).WithMessage("could not listen on pprof port").Must();
    ++steps_run;
    return a + b;
  });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "could not listen on pprof port: address already in use");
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
  EXPECT_TRUE(CatchPanic([] { ToResult(Status()).WithMessage("x").Must(); }).ok());
}

TEST(RecoveryTest, OtherRaisedValuesBecomePanicErrors) {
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
  auto handler = Wrap([](int n) -> Status {
    if (n == 0) throw std::runtime_error("zero");
    if (n == 1) ToResult(Status::Error("x")).WithMessage("step").Must();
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
  CatchPanicAndReport([] { ToResult(Status::Error("boom")).WithMessage("step").Must(); });
  after = true;
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(after);
  EXPECT_THAT(err, ::testing::StartsWith("PANIC: step: boom\n"));
  EXPECT_GT(std::count(err.begin(), err.end(), '\n'), 3);
}

}  // namespace
}  // namespace agent::pkg::recovery
