/*
 * Implements the field loggers: one writes text lines, one drops records and one keeps them in
 * memory. Deriving a logger merges the new fields into a copy, so the parent stays as it was,
 * while the output lock or record store is shared across the family. Log merges the logger's own
 * fields with the call's extras in the same way before writing or storing the record.
 */
#include "extension-framework/pkg/pelagon/fieldlog.h"

#include <chrono>
#include <ctime>
#include <mutex>

namespace extension_framework::pkg::pelagon {
namespace {

const char* LevelName(Level l) {
  switch (l) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarn:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

// A replaced key keeps its place and new keys go to the end: a=1 b=2 merged with b=3 c=4 gives a=1
// b=3 c=4. When `extra` repeats a key, the last value wins, because each field is compared with
// those already appended.
Fields Merge(const Fields& base, const Fields& extra) {
  Fields out = base;
  for (const Field& f : extra) {
    bool replaced = false;
    for (Field& o : out) {
      if (o.key == f.key) {
        o.value = f.value;
        replaced = true;
      }
    }
    if (!replaced) out.push_back(f);
  }
  return out;
}

std::string Quote(std::string_view v) {
  // An empty value is quoted too, so that it shows as \"\" and not as nothing after the equals
  // sign.
  bool plain = !v.empty();
  for (char c : v) {
    // Where char is signed, bytes from 0x80 up are negative and also count as below a space, so
    // non-ASCII text gets quoted.
    if (c <= ' ' || c == '"' || c == '=' || c == '\\') plain = false;
  }
  if (plain) return std::string(v);
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    // A raw newline would split the record over two lines, so it is written as a backslash and an
    // n.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

class TextLogger : public FieldLogger {
 public:
  TextLogger(std::ostream* out, Level level, Fields fields, std::shared_ptr<std::mutex> mu)
      : out_(out), level_(level), fields_(std::move(fields)), mu_(std::move(mu)) {}
  LoggerPtr WithFields(Fields fields) const override {
    // Passes the same mutex on, since a derived logger writes to the same stream and their lines
    // must not mix.
    return std::make_shared<TextLogger>(out_, level_, Merge(fields_, fields), mu_);
  }
  void Log(Level level, std::string_view msg, const Fields& extra) const override {
    // Larger values are less severe: a logger at kInfo (4) writes kWarn (3) and drops kDebug (5).
    if (level > level_) return;
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    char ts[32];
    std::tm tm{};
    // The reentrant form fills a local struct, as this runs before the lock is taken.
    gmtime_r(&now, &tm);
    std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string line =
        std::string("time=") + ts + " level=" + LevelName(level) + " msg=" + Quote(msg);
    for (const Field& f : Merge(fields_, extra)) line += " " + f.key + "=" + Quote(f.value);
    std::lock_guard<std::mutex> l(*mu_);
    *out_ << line << '\n';
    out_->flush();
  }

 private:
  std::ostream* out_;
  Level level_;
  Fields fields_;
  std::shared_ptr<std::mutex> mu_;
};

class DiscardLogger : public FieldLogger {
 public:
  LoggerPtr WithFields(Fields) const override { return std::make_shared<DiscardLogger>(); }
  void Log(Level, std::string_view, const Fields&) const override {}
};

struct CaptureStore {
  std::mutex mu;
  std::vector<Record> records;
};

class CapturingLoggerImpl : public CapturingLogger {
 public:
  CapturingLoggerImpl(std::shared_ptr<CaptureStore> store, Fields fields)
      : store_(std::move(store)), fields_(std::move(fields)) {}
  LoggerPtr WithFields(Fields fields) const override {
    return std::make_shared<CapturingLoggerImpl>(store_, Merge(fields_, fields));
  }
  void Log(Level level, std::string_view msg, const Fields& extra) const override {
    // The lock belongs to the store, so it also covers loggers derived from this one.
    std::lock_guard<std::mutex> l(store_->mu);
    store_->records.push_back(Record{level, std::string(msg), Merge(fields_, extra)});
  }
  std::vector<Record> Records() const override {
    std::lock_guard<std::mutex> l(store_->mu);
    return store_->records;
  }

 private:
  std::shared_ptr<CaptureStore> store_;
  Fields fields_;
};

}  // namespace

LoggerPtr NewTextLogger(std::ostream& out, Level level) {
  return std::make_shared<TextLogger>(&out, level, Fields{}, std::make_shared<std::mutex>());
}

LoggerPtr NewDiscardLogger() { return std::make_shared<DiscardLogger>(); }

std::string Record::Get(std::string_view key) const {
  for (const Field& f : fields) {
    if (f.key == key) return f.value;
  }
  // A field that is present but empty gives the same answer; Has tells the two apart.
  return "";
}

bool Record::Has(std::string_view key) const {
  for (const Field& f : fields) {
    if (f.key == key) return true;
  }
  return false;
}

std::shared_ptr<CapturingLogger> NewCapturingLogger() {
  return std::make_shared<CapturingLoggerImpl>(std::make_shared<CaptureStore>(), Fields{});
}

std::vector<Record> CapturingLogger::WithMessage(std::string_view msg) const {
  std::vector<Record> out;
  // Records returns a copy that lives until the loop ends, so moving out of it leaves the store
  // intact.
  for (Record& r : Records()) {
    if (r.msg == msg) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace extension_framework::pkg::pelagon
