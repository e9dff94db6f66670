#ifndef PLATFORM_LOG_TESTING_CAPTURE_H_
#define PLATFORM_LOG_TESTING_CAPTURE_H_

// An output that keeps every record, for tests that check what was logged.

#include <mutex>
#include <string>
#include <vector>

#include "platform/log/output.h"

namespace platform::log_::testing {

class CaptureOutput : public Output {
 public:
  void Write(std::string_view record) override {
    std::lock_guard<std::mutex> lock(mu_);
    records_.emplace_back(record);
  }
  // The records written so far, each with its line break.
  std::vector<std::string> records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
};

}  // namespace platform::log_::testing

#endif  // PLATFORM_LOG_TESTING_CAPTURE_H_
