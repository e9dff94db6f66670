// Duration texts of options, annotations and template functions: any text
// parses or fails cleanly, and a parsed duration's canonical text reads
// back to the same duration.
#include "fuzz/input.h"
#include "platform/duration/duration.h"

using platform::duration::FormatDuration;
using platform::duration::ParseDuration;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d = ParseDuration(fuzz::Text(data, size));
  if (!d.ok()) return 0;
  const std::string text = FormatDuration(*d);
  auto again = ParseDuration(text);
  if (!again.ok()) fuzz::Fail("canonical text does not parse: " + text);
  if (*again != *d) fuzz::Fail("canonical text reads another duration: " + text);
  return 0;
}
