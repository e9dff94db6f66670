/*
 * Checks the sink end to end: records logged through a Logger pass through the key/value logger
 * into a capturing sink, which turns names and value counts into a text prefix that the test
 * compares as whole lines.
 */
#include "platform/manager/kv_sink.h"

#include <gtest/gtest.h>

#include <mutex>

namespace platform::manager {
namespace {

// Keeps what reaches the key/value side.
class Capture : public platform::log_::KVSink {
 public:
  // Deriving a logger makes a new Capture, so the lines live in one object that all of them point
  // to.
  struct Shared {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  explicit Capture(std::shared_ptr<Shared> s, std::string prefix = "")
      : s_(std::move(s)), prefix_(std::move(prefix)) {}
  // Verbosity 0 alone is enabled, which is what keeps the debug record, sent at verbosity 1, out
  // of `lines`.
  bool Enabled(int v) const override { return v == 0; }
  void Info(int, std::string_view msg, std::span<const platform::log_::Value> kv) const override {
    Add("info " + prefix_ + std::string(msg), kv.size());
  }
  void Error(const Status& err, std::string_view msg,
             std::span<const platform::log_::Value> kv) const override {
    Add("error " + prefix_ + std::string(msg) + ": " + err.message(), kv.size());
  }
  std::shared_ptr<const KVSink> WithName(std::string_view name) const override {
    return std::make_shared<Capture>(s_, prefix_ + std::string(name) + ": ");
  }
  std::shared_ptr<const KVSink> WithValues(
      std::span<const platform::log_::Value> kv) const override {
    // Records how many values arrived rather than their content: one field gives "[2] ", its key
    // and its value.
    return std::make_shared<Capture>(s_, prefix_ + "[" + std::to_string(kv.size()) + "] ");
  }

 private:
  void Add(std::string line, size_t) const {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->lines.push_back(std::move(line));
  }
  std::shared_ptr<Shared> s_;
  std::string prefix_;
};

TEST(KVLogSinkTest, ForwardsNamesFieldsAndLevels) {
  auto shared = std::make_shared<Capture::Shared>();
  Logger log(NewKVLogSink(platform::log_::KVLogger(std::make_shared<Capture>(shared))));
  log.WithName("controller").Info("Starting workers", {{"worker count", "1"}});
  log.Error(Status::Error("boom"), "Reconciler error");
  log.Debug("hidden at verbosity 1");
  // The name is applied before the fields, hence "controller: " ahead of "[2] ". The error has no
  // fields, yet its empty list still reaches WithValues and leaves "[0] ".
  EXPECT_EQ(shared->lines, (std::vector<std::string>{"info controller: [2] Starting workers",
                                                     "error [0] Reconciler error: boom"}));
}

}  // namespace
}  // namespace platform::manager
