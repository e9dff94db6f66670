#ifndef PLATFORM_LOG_TESTING_LOG_CAPTURE_H_
#define PLATFORM_LOG_TESTING_LOG_CAPTURE_H_

// A logger whose JSON records a test can read back.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/logger.h"
#include "platform/log/testing/capture.h"

namespace platform::log_::testing {

class LogCapture {
 public:
  LogCapture()
      : out_(std::make_shared<CaptureOutput>()), logger_(out_, Level::kTrace, Format::kJSON) {}

  const Logger& logger() const { return logger_; }
  // Every record so far.
  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> out;
    for (const std::string& r : out_->records()) out.push_back(nlohmann::json::parse(r));
    return out;
  }
  // The records whose "msg" is `msg`.
  std::vector<nlohmann::json> WithMessage(std::string_view msg) const {
    std::vector<nlohmann::json> out;
    for (nlohmann::json& r : Records()) {
      if (r.value("msg", "") == msg) out.push_back(std::move(r));
    }
    return out;
  }
  // All records as one text, for "never contains" checks.
  std::string Text() const {
    std::string all;
    for (const std::string& r : out_->records()) all += r;
    return all;
  }

 private:
  std::shared_ptr<CaptureOutput> out_;
  Logger logger_;
};

}  // namespace platform::log_::testing

#endif  // PLATFORM_LOG_TESTING_LOG_CAPTURE_H_
