#include "platform/log/kv.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/log/kv_root.h"

namespace platform::log_ {
namespace {

// A sink that records what reaches it, as "name|v|msg|k=v,...".
struct Recorded {
  std::vector<std::string> lines;
};

class FakeSink : public KVSink {
 public:
  FakeSink(std::shared_ptr<Recorded> rec, int max_v, std::string prefix = "")
      : rec_(std::move(rec)), max_v_(max_v), prefix_(std::move(prefix)) {}
  bool Enabled(int v) const override { return v <= max_v_; }
  void Info(int v, std::string_view msg, std::span<const Value> kv) const override {
    rec_->lines.push_back(prefix_ + "info" + std::to_string(v) + "|" + std::string(msg) + "|" +
                          Join(kv));
  }
  void Error(const Status& err, std::string_view msg, std::span<const Value> kv) const override {
    rec_->lines.push_back(prefix_ + "error|" + std::string(msg) + "|" + Join(kv) + "|" +
                          err.message());
  }
  std::shared_ptr<const KVSink> WithName(std::string_view name) const override {
    return std::make_shared<FakeSink>(rec_, max_v_, prefix_ + std::string(name) + "/");
  }
  std::shared_ptr<const KVSink> WithValues(std::span<const Value> kv) const override {
    return std::make_shared<FakeSink>(rec_, max_v_, prefix_ + "[" + Join(kv) + "]");
  }

 private:
  static std::string Join(std::span<const Value> kv) {
    std::string s;
    for (const Value& v : kv) s += (s.empty() ? "" : ",") + v.ToString();
    return s;
  }
  std::shared_ptr<Recorded> rec_;
  int max_v_;
  std::string prefix_;
};

TEST(KVLoggerTest, VerbosityGatesInfoButNotError) {
  auto rec = std::make_shared<Recorded>();
  KVLogger logger(std::make_shared<FakeSink>(rec, 1));
  logger.Info("zero", "k", 1);
  logger.V(1).Info("one");
  logger.V(1).V(1).Info("two");
  logger.V(2).Error(Status::Error("e"), "failed", "k", "v");
  logger.V(-3).Info("negative");
  EXPECT_TRUE(logger.V(1).Enabled());
  EXPECT_FALSE(logger.V(2).Enabled());
  EXPECT_EQ(rec->lines, (std::vector<std::string>{"info0|zero|k,1", "info1|one|",
                                                  "error|failed|k,v|e", "info0|negative|"}));
}

// Counts how often it is printed, to see that a disabled record formats
// nothing.
struct Counted {
  int* prints;
};
std::ostream& operator<<(std::ostream& os, const Counted& c) {
  ++*c.prints;
  return os << "counted";
}

TEST(KVLoggerTest, DisabledRecordsFormatNothing) {
  auto rec = std::make_shared<Recorded>();
  KVLogger logger(std::make_shared<FakeSink>(rec, 0));
  int prints = 0;
  logger.V(1).Info("hidden", "value", Counted{&prints});
  EXPECT_EQ(prints, 0);
  EXPECT_TRUE(rec->lines.empty());
  logger.Info("shown", "value", Counted{&prints});
  EXPECT_EQ(prints, 1);
  EXPECT_EQ(rec->lines, (std::vector<std::string>{"info0|shown|value,counted"}));
}

TEST(KVLoggerTest, NamesAndValuesDeriveNewLoggers) {
  auto rec = std::make_shared<Recorded>();
  KVLogger root(std::make_shared<FakeSink>(rec, 0));
  KVLogger child = root.WithName("controller").WithValues("kind", "Intent");
  child.Info("m");
  root.Info("r");
  EXPECT_EQ(rec->lines, (std::vector<std::string>{"controller/[kind,Intent]info0|m|", "info0|r|"}));
}

TEST(KVLoggerTest, EmptyLoggerDiscards) {
  KVLogger none;
  EXPECT_FALSE(none.Enabled());
  none.Info("x", "k", 1);
  none.Error(Status::Error("e"), "x");
  EXPECT_FALSE(none.WithName("n").WithValues("a", 1).Enabled());
}

TEST(ProcessKVLoggerTest, LoggersTakenBeforeInstallationForwardAfterIt) {
  KVLogger setup = ProcessKVLogger().WithName("setup1").WithValues("a", 1);
  setup.Info("before");  // Nothing installed yet: dropped.
  auto rec = std::make_shared<Recorded>();
  SetProcessKVLogger(KVLogger(std::make_shared<FakeSink>(rec, 0)));
  setup.Info("after");
  ProcessKVLogger().Info("root");
  auto second = std::make_shared<Recorded>();
  SetProcessKVLogger(KVLogger(std::make_shared<FakeSink>(second, 0)));
  setup.Info("moved");
  EXPECT_EQ(rec->lines, (std::vector<std::string>{"setup1/[a,1]info0|after|", "info0|root|"}));
  EXPECT_EQ(second->lines, (std::vector<std::string>{"setup1/[a,1]info0|moved|"}));
  SetProcessKVLogger(KVLogger());
}

TEST(ValueTest, KeepsTypeNamesForKeyChecks) {
  EXPECT_TRUE(Value("k").is_text());
  EXPECT_TRUE(Value(std::string("k")).is_text());
  EXPECT_EQ(Value(1).type_name(), "int");
  EXPECT_EQ(Value(int64_t{1}).type_name(), "int64");
  EXPECT_EQ(Value(2.5).type_name(), "float64");
  EXPECT_EQ(Value(true).type_name(), "bool");
  EXPECT_EQ(Value(Status::Error("x")).ToString(), "x");
  EXPECT_EQ(Value(std::chrono::seconds(90)).ToString(), "1m30s");
  EXPECT_EQ(Value(0.1).ToString(), "0.1");
}

}  // namespace
}  // namespace platform::log_
