#ifndef PLATFORM_MANAGER_TESTING_DECODE_H_
#define PLATFORM_MANAGER_TESTING_DECODE_H_

// Tables of typed objects read from JSON and the errors they give, for tests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "platform/manager/object_meta.h"

namespace platform::manager::testing {

// The message of reading `json` as a K, a typed object; empty when it reads.
template <typename K>
std::string DecodeError(const char* json) {
  K object;
  return object.FromJSON(Json::parse(json)).message();
}

// A JSON text, the end of the error that reading it gives (empty: it reads)
// and the reader, such as &DecodeError<Foo>.
struct DecodeCase {
  const char* json;
  const char* error;
  std::string (*decode)(const char* json);
};

// Checks every case of `cases`.
inline void ExpectDecodeErrors(std::span<const DecodeCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string error = c.decode(c.json);
    if (*c.error == '\0') {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_THAT(error, ::testing::EndsWith(c.error));
    }
  }
}

}  // namespace platform::manager::testing

#endif  // PLATFORM_MANAGER_TESTING_DECODE_H_
