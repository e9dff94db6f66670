#ifndef EXTENSION_FRAMEWORK_PKG_PELAGON_REDACT_H_
#define EXTENSION_FRAMEWORK_PKG_PELAGON_REDACT_H_

// Rendering of call payloads for the payload log with every field that can
// carry a credential or secret data replaced by a fixed placeholder.

#include <google/protobuf/message.h>

#include <string>

namespace extension_framework::pkg::pelagon {

// The text that stands in for a redacted field.
inline constexpr char kRedacted[] = "[REDACTED]";

// `msg` as JSON with the redacted fields replaced: the token service's
// refreshed `token`, an intent spec's `token` and `body`, an intent status's
// `body` (managed-secret data, service-account tokens returned by remote
// resource actions), the `value` of every patch operation (status bodies
// travel back as patch values), an ingest event's `object_json`, and the
// value of every string-valued map entry (labels, annotations; the keys
// stay). Maps of messages are walked like any other field.
std::string RedactedJSON(const google::protobuf::Message& msg);

}  // namespace extension_framework::pkg::pelagon

#endif  // EXTENSION_FRAMEWORK_PKG_PELAGON_REDACT_H_
