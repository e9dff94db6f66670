#ifndef PLATFORM_LOG_OUTPUT_H_
#define PLATFORM_LOG_OUTPUT_H_

// Destinations of formatted records. Each record reaches an output in one
// Write call, so records from different threads never interleave.

#include <memory>
#include <string_view>

namespace platform::log_ {

class Output {
 public:
  virtual ~Output() = default;
  // Writes one whole record. Safe from any thread.
  virtual void Write(std::string_view record) = 0;
  // The file descriptor behind the output, or -1.
  virtual int fd() const { return -1; }
};

// The process's standard output and standard error.
std::shared_ptr<Output> StdoutOutput();
std::shared_ptr<Output> StderrOutput();

}  // namespace platform::log_

#endif  // PLATFORM_LOG_OUTPUT_H_
