#include "platform/log/output.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace platform::log_ {
namespace {

class FdOutput : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  void Write(std::string_view record) override {
    std::lock_guard<std::mutex> lock(mu_);
    while (!record.empty()) {
      ssize_t n = ::write(fd_, record.data(), record.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // Nowhere left to report a failing log output.
      }
      record.remove_prefix(static_cast<size_t>(n));
    }
  }
  int fd() const override { return fd_; }

 private:
  int fd_;
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<Output> StdoutOutput() {
  static const std::shared_ptr<Output> out = std::make_shared<FdOutput>(STDOUT_FILENO);
  return out;
}

std::shared_ptr<Output> StderrOutput() {
  static const std::shared_ptr<Output> out = std::make_shared<FdOutput>(STDERR_FILENO);
  return out;
}

}  // namespace platform::log_
