#include "platform/log/kv_root.h"

#include <atomic>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace platform::log_ {
namespace {

struct Installed {
  KVLogger logger;
  uint64_t generation = 0;
};

std::atomic<std::shared_ptr<const Installed>>& Root() {
  static std::atomic<std::shared_ptr<const Installed>> root;
  return root;
}

// One derivation step recorded by a forwarding sink: a name or a list of
// pairs, replayed onto the installed sink.
using Step = std::variant<std::string, KVList>;

class ForwardingSink : public KVSink {
 public:
  explicit ForwardingSink(std::vector<Step> steps) : steps_(std::move(steps)) {}

  bool Enabled(int v) const override {
    auto s = Target();
    return s != nullptr && s->Enabled(v);
  }
  void Info(int v, std::string_view msg, std::span<const Value> kv) const override {
    if (auto s = Target()) s->Info(v, msg, kv);
  }
  void Error(const Status& err, std::string_view msg, std::span<const Value> kv) const override {
    if (auto s = Target()) s->Error(err, msg, kv);
  }
  std::shared_ptr<const KVSink> WithName(std::string_view name) const override {
    auto steps = steps_;
    steps.emplace_back(std::string(name));
    return std::make_shared<ForwardingSink>(std::move(steps));
  }
  std::shared_ptr<const KVSink> WithValues(std::span<const Value> kv) const override {
    auto steps = steps_;
    steps.emplace_back(KVList(kv.begin(), kv.end()));
    return std::make_shared<ForwardingSink>(std::move(steps));
  }

 private:
  struct Cache {
    uint64_t generation;
    std::shared_ptr<const KVSink> sink;
  };

  // The installed sink with this sink's steps applied, derived once per
  // installation.
  std::shared_ptr<const KVSink> Target() const {
    auto root = Root().load(std::memory_order_acquire);
    if (root == nullptr || root->logger.sink() == nullptr) return nullptr;
    auto cache = cache_.load(std::memory_order_acquire);
    if (cache != nullptr && cache->generation == root->generation) return cache->sink;
    std::shared_ptr<const KVSink> sink = root->logger.sink();
    for (const Step& step : steps_) {
      if (const auto* name = std::get_if<std::string>(&step)) {
        sink = sink->WithName(*name);
      } else {
        sink = sink->WithValues(std::get<KVList>(step));
      }
    }
    cache_.store(std::make_shared<const Cache>(Cache{root->generation, sink}),
                 std::memory_order_release);
    return sink;
  }

  std::vector<Step> steps_;
  mutable std::atomic<std::shared_ptr<const Cache>> cache_;
};

}  // namespace

void SetProcessKVLogger(const KVLogger& logger) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  auto old = Root().load();
  uint64_t generation = old ? old->generation + 1 : 1;
  Root().store(std::make_shared<const Installed>(Installed{logger, generation}));
}

KVLogger ProcessKVLogger() {
  static const std::shared_ptr<const KVSink> root =
      std::make_shared<ForwardingSink>(std::vector<Step>{});
  return KVLogger(root);
}

}  // namespace platform::log_
