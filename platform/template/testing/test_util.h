#ifndef PLATFORM_TEMPLATE_TESTING_TEST_UTIL_H_
#define PLATFORM_TEMPLATE_TESTING_TEST_UTIL_H_

// Shared by the template tests: render a text, and a table row.

#include <string>

#include "platform/template/template.h"

namespace platform::template_::testing {

// The output, or "ERROR: " and the message of the parse or execution.
inline std::string Render(const std::string& text,
                          const nlohmann::json& data = nlohmann::json::object(),
                          const Limits& limits = Limits()) {
  auto t = Template::Parse("t", text, limits);
  if (!t.ok()) return "ERROR: " + t.status().message();
  auto out = t->Execute(data);
  if (!out.ok()) return "ERROR: " + out.status().message();
  return *out;
}

// A template text and the output (or error) it gives.
struct Case {
  const char* text;
  const char* want;
};

}  // namespace platform::template_::testing

#endif  // PLATFORM_TEMPLATE_TESTING_TEST_UTIL_H_
