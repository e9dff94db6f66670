#include "platform/kube/errors.h"

#include <gtest/gtest.h>

namespace platform::kube {
namespace {

TEST(APIErrors, ClassifiesStatusBodiesAndPlainText) {
  auto nf = ErrorFromResponse(
      404,
      R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"configmaps \"x\" not found","reason":"NotFound","details":{"name":"x","kind":"configmaps"},"code":404})",
      "application/json");
  EXPECT_TRUE(IsNotFound(nf));
  EXPECT_FALSE(IsConflict(nf));
  EXPECT_EQ(nf.message(), "configmaps \"x\" not found");
  ASSERT_NE(nf.Find<APIStatusError>(), nullptr);
  EXPECT_EQ(nf.Find<APIStatusError>()->status["details"]["name"], "x");

  auto plain = ErrorFromResponse(404, "404 page not found\n", "text/plain");
  EXPECT_TRUE(IsNotFound(plain));

  struct Case {
    int code;
    const char* reason;
    bool (*pred)(const Status&);
  };
  for (const Case& c : std::vector<Case>{{409, "Conflict", IsConflict},
                                         {409, "AlreadyExists", IsAlreadyExists},
                                         {422, "Invalid", IsInvalid},
                                         {403, "Forbidden", IsForbidden},
                                         {410, "Expired", IsGone},
                                         {410, "Gone", IsGone},
                                         {410, "Expired", IsResourceExpired},
                                         {504, "Timeout", IsTimeout},
                                         {429, "TooManyRequests", IsTooManyRequests}}) {
    SCOPED_TRACE(c.reason);
    EXPECT_TRUE(c.pred(NewAPIError(c.code, c.reason, "m")));
  }
  // AlreadyExists is not a conflict, although both are 409.
  EXPECT_FALSE(IsConflict(NewAPIError(409, "AlreadyExists", "m")));
  // A reason the API does not define falls back to the code.
  EXPECT_TRUE(IsConflict(NewAPIError(409, "SomethingNew", "m")));

  auto big = ErrorFromResponse(
      504,
      R"({"kind":"Status","message":"Too large resource version: 100, current: 5","reason":"Timeout","details":{"causes":[{"reason":"ResourceVersionTooLarge","message":"Too large resource version"}],"retryAfterSeconds":1},"code":504})",
      "application/json");
  EXPECT_TRUE(IsTooLargeResourceVersion(big));
  EXPECT_TRUE(IsTimeout(big));

  Status wrapped = Status::Wrap("getting current state: ", nf);
  EXPECT_TRUE(IsNotFound(wrapped));
  Status replaced = WithAPIMessage(nf, "error when patching \"-\": old");
  EXPECT_TRUE(IsNotFound(replaced));
  EXPECT_EQ(replaced.message(), "error when patching \"-\": old");
  EXPECT_FALSE(IsNotFound(Status::Error("x")));
}

}  // namespace
}  // namespace platform::kube
