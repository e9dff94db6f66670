#ifndef AGENT_PKG_EVENT_STREAM_STREAM_ERRORS_H_
#define AGENT_PKG_EVENT_STREAM_STREAM_ERRORS_H_

// The errors an event stream makes itself (the rest come from the call).

#include <chrono>
#include <memory>
#include <string>

#include "platform/backoff/backoff.h"
#include "platform/status/status.h"

namespace agent::pkg::event::stream {

// Carried by the error of a write that made no progress within the write
// time-out (the control plane stopped reading); found with
// Status::Find<WriteTimeoutError>().
struct WriteTimeoutError : platform::ErrorDetail {};

// A time-out error carrying WriteTimeoutError: "<what><d>ms".
inline platform::Status TimedOut(const std::string& what, platform::backoff::Duration d) {
  return platform::Status::Error(
      what + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) +
          "ms",
      std::make_shared<WriteTimeoutError>());
}

// There is no open stream to write on.
inline platform::Status NoStream() { return platform::Status::Error("no open stream"); }

}  // namespace agent::pkg::event::stream

#endif  // AGENT_PKG_EVENT_STREAM_STREAM_ERRORS_H_
