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

// Only a field validation that says a field may not change counts; other
// invalid values and admission denials answered as Invalid do not.
TEST(APIErrors, ImmutableFieldChangeIsReadFromTheCauses) {
  const struct {
    const char* name;
    const char* body;
    bool immutable;
  } kCases[] = {
      {"immutable config map",
       R"({"kind":"Status","status":"Failure","message":"ConfigMap \"c\" is invalid: data: Forbidden: field is immutable when `immutable` is set","reason":"Invalid","details":{"name":"c","kind":"ConfigMap","causes":[{"reason":"FieldValueForbidden","message":"Forbidden: field is immutable when `immutable` is set","field":"data"}]},"code":422})",
       true},
      {"job selector",
       R"({"kind":"Status","status":"Failure","message":"Job.batch \"j\" is invalid: spec.selector: Invalid value: ...: field is immutable","reason":"Invalid","details":{"name":"j","group":"batch","kind":"Job","causes":[{"reason":"FieldValueInvalid","message":"Invalid value: \"...\": field is immutable","field":"spec.selector"}]},"code":422})",
       true},
      {"service cluster IP",
       R"({"kind":"Status","status":"Failure","message":"Service \"s\" is invalid: spec.clusterIPs[0]: Invalid value: [\"10.96.0.78\"]: may not change once set","reason":"Invalid","details":{"name":"s","kind":"Service","causes":[{"reason":"FieldValueInvalid","message":"Invalid value: [\"10.96.0.78\"]: may not change once set","field":"spec.clusterIPs[0]"}]},"code":422})",
       true},
      {"validating policy denial",
       R"({"kind":"Status","status":"Failure","message":"configmaps \"c\" is forbidden: ValidatingAdmissionPolicy 'p' with binding 'b' denied request: field is immutable","reason":"Invalid","details":{"name":"c","kind":"configmaps","causes":[{"message":"ValidatingAdmissionPolicy 'p' with binding 'b' denied request: field is immutable"}]},"code":422})",
       false},
      {"other invalid value",
       R"({"kind":"Status","status":"Failure","message":"x","reason":"Invalid","details":{"causes":[{"reason":"FieldValueInvalid","message":"Invalid value: \"-1\": must be greater than or equal to 0","field":"spec.replicas"}]},"code":422})",
       false},
      {"no causes",
       R"({"kind":"Status","status":"Failure","message":"field is immutable","reason":"Invalid","code":422})",
       false},
      {"malformed causes",
       R"({"kind":"Status","status":"Failure","message":"x","reason":"Invalid","details":{"causes":[1,{"reason":7,"message":"field is immutable"},{"reason":"FieldValueInvalid"}]},"code":422})",
       false},
      {"not invalid",
       R"({"kind":"Status","status":"Failure","message":"x","reason":"Forbidden","details":{"causes":[{"reason":"FieldValueInvalid","message":"field is immutable"}]},"code":403})",
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Status s = ErrorFromResponse(422, c.body, "application/json");
    EXPECT_EQ(IsImmutableFieldChange(s), c.immutable);
  }
  EXPECT_FALSE(IsImmutableFieldChange(Status::Error("field is immutable")));
}

// A version too old to serve comes in several forms: reason Expired or
// Gone, or any 410 (a Status without a reason, a body that is no Status).
TEST(APIErrors, EveryFormOf410IsGone) {
  const struct {
    const char* name;
    Status err;
    bool gone;
  } kCases[] = {
      {"reason Expired", NewAPIError(410, "Expired", "too old"), true},
      {"reason Gone", NewAPIError(410, "Gone", "too old"), true},
      {"no reason", ErrorFromStatusObject(nlohmann::json{{"kind", "Status"}, {"code", 410}}), true},
      {"another reason", NewAPIError(410, "NotFound", "too old"), true},
      {"plain text", ErrorFromResponse(410, "gone\n", "text/plain"), true},
      {"Status body",
       ErrorFromResponse(410, R"({"kind":"Status","reason":"Gone","code":410})",
                         "application/json"),
       true},
      {"reason Gone under another code", NewAPIError(500, "Gone", "too old"), true},
      {"not found", NewAPIError(404, "NotFound", "gone"), false},
      {"not an API error", Status::Error("410 Gone"), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsGone(c.err), c.gone);
    EXPECT_EQ(IsGone(Status::Wrap("watching: ", c.err)), c.gone);
  }
}

// A Status of any shape, as an answer's body or as a watch's ERROR event,
// reads as an error without a throw or an undefined conversion: a field of
// the wrong type counts as absent, a code that is not a whole number from
// 0 to 999 as unknown (0). An answer's own code stands in for a body's code
// that is absent or unknown; an ERROR event without one reads as 500.
TEST(APIErrors, StatusBodiesOfAnyShapeReadSafely) {
  const struct {
    const char* name;
    std::string body;
    int answer;  // the answer's code; 0: the body is an ERROR event's object
    int code;
    std::string message;  // how the message begins
    bool too_large = false;
  } kCases[] = {
      {"kind of the wrong type", R"({"kind":5,"code":409})", 404, 404,
       "the server could not find the requested resource"},
      {"code as a string, event", R"({"kind":"Status","code":"410","message":"m"})", 0, 500, "m"},
      {"code as a string, answer", R"({"kind":"Status","code":"410","message":"m"})", 410, 410,
       "m"},
      {"code null", R"({"kind":"Status","code":null})", 0, 500, "unknown (500)"},
      {"code 1e300, event", R"({"kind":"Status","code":1e300})", 0, 0, "unknown (0)"},
      {"code 1e300, answer", R"({"kind":"Status","code":1e300})", 503, 503, "unknown (503)"},
      {"code -1e300", R"({"kind":"Status","code":-1e300})", 0, 0, "unknown (0)"},
      {"code -1", R"({"kind":"Status","code":-1})", 0, 0, "unknown (0)"},
      {"code 1000", R"({"kind":"Status","code":1000})", 0, 0, "unknown (0)"},
      {"code of 64 bits", R"({"kind":"Status","code":18446744073709551615})", 0, 0, "unknown (0)"},
      {"code 4294967706 (410 in 32 bits)", R"({"kind":"Status","code":4294967706})", 0, 0,
       "unknown (0)"},
      {"code 410.5", R"({"kind":"Status","code":410.5})", 0, 0, "unknown (0)"},
      {"code 410.0", R"({"kind":"Status","code":410.0})", 0, 410, "unknown (410)"},
      {"reason and message of the wrong types",
       R"({"kind":"Status","code":410,"reason":7,"message":["m"]})", 0, 410, "unknown (410)"},
      {"a cause whose reason is no string",
       R"({"kind":"Status","code":504,"details":{"causes":[{"reason":5},7,{"reason":"ResourceVersionTooLarge"}]}})",
       0, 504, "unknown (504)", true},
      {"details of the wrong type", R"({"kind":"Status","code":504,"details":"x"})", 0, 504,
       "unknown (504)"},
      {"causes of the wrong type",
       R"({"kind":"Status","code":504,"details":{"causes":{"reason":"ResourceVersionTooLarge"}}})",
       0, 504, "unknown (504)"},
      {"not an object", R"([1,2])", 0, 500, "unknown (500)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Status s;
    if (c.answer != 0) {
      s = ErrorFromResponse(c.answer, c.body, "application/json");
    } else {
      s = ErrorFromStatusObject(nlohmann::json::parse(c.body));
    }
    ASSERT_FALSE(s.ok());
    ASSERT_NE(APIStatus(s), nullptr);
    EXPECT_EQ(APIStatus(s)->code, c.code);
    EXPECT_EQ(APIStatus(s)->status["code"], c.code);
    EXPECT_EQ(s.message().rfind(c.message, 0), 0u) << s.message();
    EXPECT_EQ(IsTooLargeResourceVersion(s), c.too_large);
    // Every classification reads the same fields.
    EXPECT_EQ(IsGone(s), c.code == 410);
    EXPECT_EQ(IsNotFound(s), c.code == 404);
    EXPECT_FALSE(IsImmutableFieldChange(s));
    EXPECT_EQ(WithAPIMessage(s, "w").message(), "w");
  }
}

// An answer that is not a Status is quoted in the message (which is logged)
// to 1 KiB whatever its code, and never into a split UTF-8 sequence.
TEST(APIErrors, MessagesQuoteAtMostOneKiBOfABody) {
  const std::string kib(1024, 'b');
  const struct {
    const char* name;
    int code;
    std::string body;
    std::string quoted;
  } kCases[] = {
      {"500, one byte over", 500, kib + "X", kib},
      {"500, a large body", 500, kib + std::string(1 << 20, 'X'), kib},
      {"404, one byte over", 404, kib + "X", kib},
      {"418, exactly 1 KiB", 418, kib, kib},
      // "é" is two bytes; the second would be byte 1025.
      {"a character across the bound", 503, std::string(1023, 'b') + "\xc3\xa9",
       std::string(1023, 'b')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Status s = ErrorFromResponse(c.code, c.body, "text/plain");
    ASSERT_NE(APIStatus(s), nullptr);
    EXPECT_EQ(APIStatus(s)->code, c.code);
    const std::string& m = s.message();
    EXPECT_NE(m.find(c.quoted), std::string::npos);
    EXPECT_EQ(m.find(c.quoted + "X"), std::string::npos);
    EXPECT_EQ(m.find(c.quoted + "\xc3"), std::string::npos);
    EXPECT_LT(m.size(), c.quoted.size() + 200);
  }
}

}  // namespace
}  // namespace platform::kube
