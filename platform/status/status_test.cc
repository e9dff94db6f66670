#include "platform/status/status.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

struct CodeDetail : ErrorDetail {
  explicit CodeDetail(int c) : code(c) {}
  int code;
};

TEST(StatusTest, WrapKeepsTextAndCause) {
  const Status sentinel = Status::Error("not found");
  Status wrapped =
      Status::Wrap("failed to get agent details, ", Status::Wrap("reading: ", sentinel));
  EXPECT_EQ(wrapped.message(), "failed to get agent details, reading: not found");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(Status::Error("not found")));  // identity, not text
  EXPECT_EQ(wrapped.cause().cause(), sentinel);
  EXPECT_TRUE(Status::Wrap("x: ", Status()).ok());
}

TEST(StatusTest, FindsDetailAnywhereInChain) {
  Status base = Status::Error("conflict", std::make_shared<CodeDetail>(409));
  Status wrapped = Status::Wrap("update: ", base);
  ASSERT_NE(wrapped.Find<CodeDetail>(), nullptr);
  EXPECT_EQ(wrapped.Find<CodeDetail>()->code, 409);
  EXPECT_EQ(Status::Error("plain").Find<CodeDetail>(), nullptr);
  EXPECT_EQ(Status().Find<CodeDetail>(), nullptr);
}

TEST(StatusTest, WithCauseHidesCauseText) {
  const Status cause = Status::Error("secret content");
  Status s = Status::WithCause("cannot parse access secret", cause);
  EXPECT_EQ(s.message(), "cannot parse access secret");
  EXPECT_TRUE(s.Is(cause));
}

TEST(StatusTest, WithCauseCarriesDetailAndCause) {
  const Status cause = Status::Error("inner", std::make_shared<CodeDetail>(1));
  Status s = Status::WithCause("outer: inner", cause, std::make_shared<CodeDetail>(2));
  EXPECT_EQ(s.message(), "outer: inner");
  EXPECT_EQ(s.cause(), cause);
  ASSERT_NE(s.Find<CodeDetail>(), nullptr);
  EXPECT_EQ(s.Find<CodeDetail>()->code, 2);  // the outermost detail first
  EXPECT_EQ(s.cause().Find<CodeDetail>()->code, 1);
}

TEST(ResultTest, ValueOrError) {
  Result<int> good = 3;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  EXPECT_TRUE(good.status().ok());
  Result<int> bad = Status::Error("boom");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "boom");
  // An OK status is not a value: it must not read as success.
  Result<int> odd = Status();
  EXPECT_FALSE(odd.ok());
}

}  // namespace
}  // namespace platform
