/*
 * Starts one dial per name as soon as a DialsAhead is built and later hands each result to the
 * caller who takes that name. A dial's thread reads the settings, gets a connection, stores both
 * in the shared Dial and marks it done. Take moves the Dial out of the map into a DialledContext,
 * whose methods wait for that mark before they touch the underlying context. Its PelagonContext
 * wraps a successful result in FirstDialledAhead, which gives out the stored connection once and
 * then passes requests on.
 */
#include "extension-framework/pkg/config/dial_ahead.h"

#include <condition_variable>
#include <optional>
#include <utility>

namespace extension_framework::pkg::config {

using platform::Result;
using platform::Status;
using Connection = Result<std::shared_ptr<pelagon::GrpcClientConn>>;

namespace internal_dial_ahead {

// One dial: its context, which only the dial's thread uses until `done`,
// and what the dial got.
struct Dial {
  explicit Dial(std::unique_ptr<ClientContext> c) : context(std::move(c)) {}

  // Returns at once when the dial is already over, because the predicate is tested before waiting.
  // The results are not written again after `done`, so callers read them without the lock.
  void Await() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [this] { return done; });
  }

  std::unique_ptr<ClientContext> context;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<std::shared_ptr<pelagon::PelagonContext>> pelagon = Status::Error("not dialled");
  // Unset when the settings could not be read.
  std::optional<Connection> first;
};

}  // namespace internal_dial_ahead

namespace {

using internal_dial_ahead::Dial;

// A control-plane context that hands out the connection dialled ahead
// first and dials every later one.
class FirstDialledAhead : public pelagon::PelagonContext {
 public:
  FirstDialledAhead(std::shared_ptr<pelagon::PelagonContext> inner, Connection first)
      : inner_(std::move(inner)), first_(std::move(first)) {}

  void Close() override { inner_->Close(); }
  void Exit() override { inner_->Exit(); }
  bool ShouldExit() const override { return inner_->ShouldExit(); }

  Connection GetConnection(const platform::Context& ctx) override {
    {
      // The lock covers only the hand-over, not a new dial. Of two callers arriving together, one
      // gets the stored result and the other dials.
      std::lock_guard<std::mutex> l(mu_);
      if (first_.has_value()) {
        Connection got = std::move(*first_);
        // Moving the value out leaves the optional engaged, so without the reset a later call
        // would hand out a moved-from result.
        first_.reset();
        return got;
      }
    }
    return inner_->GetConnection(ctx);
  }

  Result<std::optional<std::string>> GetFeatureFlag(const platform::Context& ctx,
                                                    kubereader::KubeReader& reader,
                                                    const std::string& name) override {
    return inner_->GetFeatureFlag(ctx, reader, name);
  }

 private:
  std::shared_ptr<pelagon::PelagonContext> inner_;
  std::mutex mu_;
  std::optional<Connection> first_;
};

// The context of a dial, once the dial is over.
class DialledContext : public ClientContext {
 public:
  explicit DialledContext(std::shared_ptr<Dial> dial) : dial_(std::move(dial)) {}

  Result<std::shared_ptr<auth::AuthContext>> AuthContext() override {
    dial_->Await();
    return dial_->context->AuthContext();
  }
  const Config& GetConfig() const override {
    dial_->Await();
    return dial_->context->GetConfig();
  }
  const platform::log_::Logger& Log() const override {
    dial_->Await();
    return dial_->context->Log();
  }

  Result<std::shared_ptr<pelagon::PelagonContext>> PelagonContext() override {
    dial_->Await();
    if (pelagon_ != nullptr) return pelagon_;
    if (!handed_) {
      // Set before the outcome is looked at, so a stored failure is returned once and the next
      // call reaches the re-read below.
      handed_ = true;
      if (dial_->pelagon.ok()) {
        // `first` holds a value here, since the dial's thread fills it exactly when `pelagon` is
        // ok.
        pelagon_ = std::make_shared<FirstDialledAhead>(*dial_->pelagon, std::move(*dial_->first));
        return pelagon_;
      }
      return dial_->pelagon;
    }
    // The settings read ahead failed: read them again, as a fresh context
    // would.
    return dial_->context->PelagonContext();
  }

 private:
  std::shared_ptr<Dial> dial_;
  bool handed_ = false;
  std::shared_ptr<pelagon::PelagonContext> pelagon_;
};

}  // namespace

DialsAhead::DialsAhead(const platform::Context& ctx, const ContextBuilder& builder,
                       const std::vector<std::string>& names)
    : builder_(builder), group_(ctx) {
  for (const std::string& name : names) {
    auto dial = std::make_shared<Dial>(builder_.Build());
    dials_[name] = dial;
    // The thread shares ownership of the Dial, so it can finish after Take has removed the map
    // entry. It dials on the group's context, which is what lets the destructor's Cancel reach it.
    group_.Go([dial, ctx = group_.context()] {
      auto pelagon = dial->context->PelagonContext();
      std::optional<Connection> first;
      if (pelagon.ok()) first = (*pelagon)->GetConnection(ctx);
      {
        std::lock_guard<std::mutex> l(dial->mu);
        dial->pelagon = std::move(pelagon);
        dial->first = std::move(first);
        dial->done = true;
      }
      dial->cv.notify_all();
      // A failed dial is reported through the Dial, not as an error of the group.
      return Status();
    });
  }
}

DialsAhead::~DialsAhead() { group_.Cancel(); }

std::unique_ptr<ClientContext> DialsAhead::Take(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = dials_.find(name);
  if (it == dials_.end()) return builder_.Build();
  auto dial = std::move(it->second);
  dials_.erase(it);
  return std::make_unique<DialledContext>(std::move(dial));
}

}  // namespace extension_framework::pkg::config
