#ifndef PLATFORM_KUBE_BASE64_H_
#define PLATFORM_KUBE_BASE64_H_

// Standard base64 (with padding), as the API uses for []byte fields.

#include <string>
#include <string_view>

#include "platform/encoding/base64.h"
#include "platform/status/status.h"

namespace platform::kube {

// The padded form of `data`.
using encoding::Base64Encode;

// Fails on characters outside the alphabet or a bad length; white space is
// ignored.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_BASE64_H_
