// Templates from the control plane (overlays): any text parses or fails,
// and any parsed template runs to output or an error within the engine's
// limits. The limits are smaller than production's so that one run stays
// short; every bound is still reached by small inputs.
#include <nlohmann/json.hpp>

#include "fuzz/input.h"
#include "platform/template/template.h"

using platform::template_::Limits;
using platform::template_::Template;

namespace {

Limits FuzzLimits() {
  Limits l;
  l.max_output_bytes = 64 << 10;
  l.max_value_bytes = 64 << 10;
  l.max_list_length = 1000;
  l.max_total_bytes = 1 << 20;
  l.max_template_depth = 20;
  l.max_template_bytes = 16 << 10;
  l.max_parse_nodes = 2000;
  l.max_parse_depth = 50;
  l.max_exec_nesting = 100;
  l.max_steps = 20000;
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The template, then the data as JSON (a fixed value when it is not JSON).
  const auto parts = fuzz::Parts(data, size, 2);
  static const Limits limits = FuzzLimits();
  auto t = Template::Parse("fuzz", parts[0], limits);
  if (!t.ok()) return 0;
  nlohmann::json dot = nlohmann::json::parse(parts[1], nullptr, false);
  if (dot.is_discarded()) {
    dot = {{"s", "text"},
           {"n", 42},
           {"f", 1.5},
           {"l", {1, "two", 3.0, nullptr, true}},
           {"m", {{"a", 1}, {"b", "x"}, {"c", {{"d", {1, 2}}}}}},
           {"data", {{"key", "dmFsdWU="}}}};
  }
  auto out = t->Execute(dot);
  if (out.ok() && out->size() > limits.max_output_bytes) fuzz::Fail("output over its limit");
  (void)t->ExecuteTemplate("d", dot);
  return 0;
}
