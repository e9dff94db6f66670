#ifndef PLATFORM_LOG_TESTING_KV_CAPTURE_H_
#define PLATFORM_LOG_TESTING_KV_CAPTURE_H_

// A key/value sink that keeps every record, for tests that check what a
// component logged through a KVLogger.

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log/kv.h"

namespace platform::log_::testing {

class KVCapture {
 public:
  // One record with the fields in the order they were added (the logger's
  // values first), each value in its plain text form.
  struct Record {
    bool error = false;
    int verbosity = 0;
    // Dot-joined logger names.
    std::string name;
    std::string msg;
    std::string err;
    std::vector<std::pair<std::string, std::string>> fields;
  };

  // Records up to verbosity `max_verbosity` are kept.
  explicit KVCapture(int max_verbosity = 1) : shared_(std::make_shared<Shared>()) {
    shared_->max_verbosity = max_verbosity;
  }

  // A logger whose records this capture keeps.
  KVLogger logger() const { return KVLogger(std::make_shared<Sink>(shared_, "", Fields{})); }

  std::vector<Record> records() const {
    std::lock_guard<std::mutex> l(shared_->mu);
    return shared_->records;
  }
  // Messages in order.
  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> l(shared_->mu);
    std::vector<std::string> out;
    for (const Record& r : shared_->records) out.push_back(r.msg);
    return out;
  }

 private:
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Shared {
    std::mutex mu;
    int max_verbosity = 1;
    std::vector<Record> records;
  };

  class Sink : public KVSink {
   public:
    Sink(std::shared_ptr<Shared> s, std::string name, Fields fields)
        : s_(std::move(s)), name_(std::move(name)), fields_(std::move(fields)) {}
    bool Enabled(int v) const override { return v <= s_->max_verbosity; }
    void Info(int v, std::string_view msg, std::span<const Value> kv) const override {
      Add(false, v, msg, Status(), kv);
    }
    void Error(const Status& err, std::string_view msg, std::span<const Value> kv) const override {
      Add(true, 0, msg, err, kv);
    }
    std::shared_ptr<const KVSink> WithName(std::string_view name) const override {
      return std::make_shared<Sink>(
          s_, name_.empty() ? std::string(name) : name_ + "." + std::string(name), fields_);
    }
    std::shared_ptr<const KVSink> WithValues(std::span<const Value> kv) const override {
      return std::make_shared<Sink>(s_, name_, Append(fields_, kv));
    }

   private:
    static Fields Append(Fields f, std::span<const Value> kv) {
      for (size_t i = 0; i + 1 < kv.size(); i += 2) {
        f.emplace_back(kv[i].ToString(), kv[i + 1].ToString());
      }
      return f;
    }
    void Add(bool error, int v, std::string_view msg, const Status& err,
             std::span<const Value> kv) const {
      Record r{error, v, name_, std::string(msg), err.message(), Append(fields_, kv)};
      std::lock_guard<std::mutex> l(s_->mu);
      s_->records.push_back(std::move(r));
    }
    std::shared_ptr<Shared> s_;
    std::string name_;
    Fields fields_;
  };

  std::shared_ptr<Shared> shared_;
};

}  // namespace platform::log_::testing

#endif  // PLATFORM_LOG_TESTING_KV_CAPTURE_H_
