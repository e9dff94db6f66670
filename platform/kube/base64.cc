#include "platform/kube/base64.h"

#include "platform/encoding/base64.h"

namespace platform::kube {

Result<std::string> Base64Decode(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    clean += c;
  }
  if (clean.size() % 4 != 0) return Status::Error("illegal base64 data: bad length");
  std::string out;
  size_t at = 0;
  if (encoding::Base64Decode(clean, out, &at)) return out;
  // Padding may end only the last group: a '=' before it is the bad byte, a
  // byte after a '=' in it is misplaced padding. (A single '=' after two
  // characters that another byte follows is itself the offset reported.)
  size_t pad = clean.find('=');
  if (pad < at || (pad == at && pad % 4 == 2)) {
    if (pad / 4 == clean.size() / 4 - 1) {
      return Status::Error("illegal base64 data: misplaced padding");
    }
    at = pad;
  }
  return Status::Error("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace platform::kube
