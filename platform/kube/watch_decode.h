#ifndef PLATFORM_KUBE_WATCH_DECODE_H_
#define PLATFORM_KUBE_WATCH_DECODE_H_

// One line of a watch's answer as the event it carries.

#include <string_view>

#include "platform/kube/client.h"
#include "platform/status/status.h"

namespace platform::kube {

// The event of the JSON text `line`. Well-formed JSON that the reader
// refuses (nested past its bound) is the event of its type whose object is
// its identity alone and whose decode_error names it, counted
// (RecordUndecodableObject): a watch goes on past it. Text that is not
// well-formed, or no object with a string "type", is an error that never
// quotes the text (the object may be a Secret).
Result<WatchEvent> DecodeWatchEvent(std::string_view line);

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_WATCH_DECODE_H_
