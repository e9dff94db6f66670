#include "platform/log/logger.h"

#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "platform/strings/strings.h"

namespace platform::log_ {

Logger::Logger() : Logger(StderrOutput(), Level::kInfo, Format::kText) {}

Logger::Logger(std::shared_ptr<Output> output, Level level, Format format)
    : output_(std::move(output)), level_(level), format_(format) {}

std::span<const Field> Logger::fields() const {
  if (fields_ == nullptr) return {};
  return *fields_;
}

Logger Logger::WithField(std::string_view key, Value value) const {
  Field f{std::string(key), std::move(value)};
  return WithFields(std::span<const Field>(&f, 1));
}

Logger Logger::WithFields(std::span<const Field> more) const {
  Logger derived = *this;
  auto fields = fields_ ? std::make_shared<std::vector<Field>>(*fields_)
                        : std::make_shared<std::vector<Field>>();
  for (const Field& f : more) {
    bool replaced = false;
    for (Field& existing : *fields) {
      if (existing.key == f.key) {
        existing.value = f.value;
        replaced = true;
        break;
      }
    }
    if (!replaced) fields->push_back(f);
  }
  derived.fields_ = std::move(fields);
  return derived;
}

Logger Logger::WithError(const Status& err) const { return WithField("error", Value(err)); }

void Logger::Write(Level level, std::string_view msg) const {
  if (output_ == nullptr) return;
  output_->Write(FormatRecord(format_, std::chrono::system_clock::now(), level, msg, fields()));
}

void Logger::VLogf(Level level, const char* fmt, va_list args) const {
  // A message whose arguments do not format is not written.
  if (std::optional<std::string> msg = strings::VSprintf(fmt, args)) Write(level, *msg);
}

#define PLATFORM_LOG_DEFINE_LOGF(Name, Lvl)       \
  void Logger::Name(const char* fmt, ...) const { \
    if (!Enabled(Lvl)) return;                    \
    va_list args;                                 \
    va_start(args, fmt);                          \
    VLogf(Lvl, fmt, args);                        \
    va_end(args);                                 \
  }
PLATFORM_LOG_DEFINE_LOGF(Tracef, Level::kTrace)
PLATFORM_LOG_DEFINE_LOGF(Debugf, Level::kDebug)
PLATFORM_LOG_DEFINE_LOGF(Infof, Level::kInfo)
PLATFORM_LOG_DEFINE_LOGF(Warnf, Level::kWarn)
PLATFORM_LOG_DEFINE_LOGF(Errorf, Level::kError)
#undef PLATFORM_LOG_DEFINE_LOGF

void Logger::Logf(Level level, const char* fmt, ...) const {
  if (!Enabled(level)) return;
  va_list args;
  va_start(args, fmt);
  VLogf(level, fmt, args);
  va_end(args);
}

void Logger::Fatal(std::string_view msg) const {
  Log(Level::kFatal, msg);
  std::exit(1);
}

void Logger::Panic(std::string_view msg) const {
  Log(Level::kPanic, msg);
  throw std::runtime_error(std::string(msg));
}

LineWriter Logger::Writer(Level level) const { return LineWriter(*this, level); }

const Logger& StandardLogger() {
  static const Logger logger;
  return logger;
}

void LineWriter::Write(std::string_view text) {
  if (closed_) return;
  pending_.append(text);
  size_t start = 0;
  for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    logger_.Log(level_, std::string_view(pending_).substr(start, nl - start));
  }
  pending_.erase(0, start);
}

void LineWriter::Close() {
  if (closed_) return;
  closed_ = true;
  if (!pending_.empty()) logger_.Log(level_, pending_);
  pending_.clear();
}

}  // namespace platform::log_
