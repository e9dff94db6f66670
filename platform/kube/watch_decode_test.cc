#include "platform/kube/watch_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::kube {
namespace {

// In every object below: no error may hold it.
constexpr char kSecret[] = "s3cr3t";

// A spec nested past the reader's bound, holding kSecret.
std::string TooDeep() {
  std::string v = std::string("\"") + kSecret + "\"";
  for (int i = 0; i < 1001; ++i) v = "[" + v + "]";
  return v;
}

TEST(DecodeWatchEvent, AnUndecodableObjectIsItsIdentityAndBrokenTextNamesNoContent) {
  const std::string meta = R"("metadata":{"name":"w","namespace":"ns","resourceVersion":"7"})";
  const std::string secret_data = std::string(R"("data":{"token":")") + kSecret + R"("})";
  struct Case {
    std::string name;
    std::string line;
    // The type, the object's key and its decode error; or the error.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"decoded", R"({"type":"ADDED","object":{"kind":"Secret",)" + meta + "," + secret_data + "}}",
       "ADDED ns/w ok"},
      {"too deep, its identity after the spec",
       R"({"type":"MODIFIED","object":{"spec":)" + TooDeep() + R"(,"kind":"Widget",)" + meta + "}}",
       "MODIFIED ns/w cannot decode Widget ns/w (resourceVersion 7): JSON nested deeper than "
       "1000 levels"},
      {"too deep without a type", R"({"object":{"spec":)" + TooDeep() + "}}",
       "error: malformed watch event: JSON nested deeper than 1000 levels"},
      {"too deep and cut short", R"({"type":"ADDED","object":{"spec":)" + TooDeep(),
       "error: malformed watch event: JSON nested deeper than 1000 levels"},
      {"cut short", R"({"type":"ADDED","object":{)" + secret_data,
       "error: malformed watch event: invalid JSON at byte 52"},
      {"no object", std::string(R"([")") + kSecret + R"("])",
       "error: malformed watch event: not an object with a string \"type\""},
      {"no type", R"({"object":{)" + secret_data + "}}",
       "error: malformed watch event: not an object with a string \"type\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ev = DecodeWatchEvent(c.line);
    const std::string got = ev.ok()
                                ? ev->type + " " + ObjectKeyOf(ev->object) + " " +
                                      (ev->decode_error.ok() ? "ok" : ev->decode_error.message())
                                : "error: " + ev.status().message();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.find(kSecret), std::string::npos);
  }
}

}  // namespace
}  // namespace platform::kube
