// The load of bench/changes.sh: makes ConfigMaps in a namespace of a cluster
// it is given, or changes them at a steady rate.
//
//   build/release/bench/bench_changes KUBECONFIG NAMESPACE make COUNT
//   build/release/bench/bench_changes KUBECONFIG NAMESPACE change COUNT RATE SECONDS
//
// make creates the namespace and COUNT ConfigMaps of about 1 KB in it
// (cm-0 ...; those already there count as made) and prints
// "RESULT made=COUNT". change patches them in turn, change k due at
// start + k / RATE, for SECONDS seconds, each patch setting a value no
// earlier change set (so each is a change the API server records), from
// threads enough to keep the pace while the API server answers slowly, and
// prints "RESULT made=... failed=... late=... seconds=..." (late: sent more
// than a second after due; seconds: from the first change due to the last
// answered).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/context/context.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/kube/errors.h"
#include "test/bench/objects.h"

namespace {

namespace kube = platform::kube;
using Clock = std::chrono::steady_clock;

const kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
// Enough for 300 changes a second with answers of up to about 25 ms.
constexpr int kWriters = 8;
constexpr auto kRequestTimeout = std::chrono::seconds(30);

int Usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s KUBECONFIG NAMESPACE make COUNT\n"
               "       %s KUBECONFIG NAMESPACE change COUNT RATE SECONDS\n",
               self, self);
  return 2;
}

int Fail(const std::string& what, const platform::Status& s) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), s.message().c_str());
  return 1;
}

platform::Status Make(kube::Client& api, const std::string& ns, int count) {
  auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), kRequestTimeout);
  platform::CancelOnExit end(cancel);
  kube::Unstructured namespace_(
      kube::Json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
  auto made = api.Create(ctx, {"", "v1", "namespaces"}, "", namespace_);
  if (!made.ok() && !kube::IsAlreadyExists(made.status())) return made.status();
  return test::bench::CreateObjects(platform::Context::Background(), api, kConfigMaps, ns, count,
                                    test::bench::BenchConfigMap);
}

// The changes of `change`, from kWriters threads.
class Changes {
 public:
  Changes(kube::Client& api, std::string ns, int count, double rate, double seconds)
      : api_(api),
        ns_(std::move(ns)),
        count_(count),
        rate_(rate),
        total_(static_cast<long>(rate * seconds)) {}

  void Run() {
    start_ = Clock::now();
    {
      std::vector<std::jthread> writers;
      for (int w = 0; w < kWriters; ++w) writers.emplace_back([this] { Write(); });
    }
    seconds_ = std::chrono::duration<double>(Clock::now() - start_).count();
  }
  long made() const { return made_.load(); }
  long failed() const { return failed_.load(); }
  long late() const { return late_.load(); }
  double seconds() const { return seconds_; }

 private:
  void Write() {
    while (true) {
      const long k = next_.fetch_add(1);
      if (k >= total_) return;
      const auto due = start_ + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(k / rate_));
      std::this_thread::sleep_until(due);
      if (Clock::now() - due > std::chrono::seconds(1)) ++late_;
      // k is new to every object: the patch always changes it.
      std::string patch = R"({"data":{"change":")";
      patch += std::to_string(k);
      patch += R"("}})";
      auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), kRequestTimeout);
      platform::CancelOnExit end(cancel);
      std::string name = "cm-";
      name += std::to_string(k % count_);
      auto got = api_.Patch(ctx, kConfigMaps, ns_, name, kube::PatchType::kMerge, patch);
      if (got.ok()) {
        ++made_;
      } else if (failed_.fetch_add(1) < 5) {
        std::fprintf(stderr, "patch %s: %s\n", name.c_str(), got.status().message().c_str());
      }
    }
  }

  kube::Client& api_;
  std::string ns_;
  int count_;
  double rate_;
  long total_;
  Clock::time_point start_;
  double seconds_ = 0;
  std::atomic<long> next_{0};
  std::atomic<long> made_{0};
  std::atomic<long> failed_{0};
  std::atomic<long> late_{0};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return Usage(argv[0]);
  const std::string kubeconfig = argv[1], ns = argv[2], mode = argv[3];
  const int count = std::atoi(argv[4]);
  if (count <= 0 || count > 1000000) return Usage(argv[0]);
  auto cfg = kube::LoadKubeconfigFile(kubeconfig);
  if (!cfg.ok()) return Fail("kubeconfig", cfg.status());
  cfg->qps = -1;  // the pace is the driver's own
  auto api = kube::NewClient(*cfg);
  if (!api.ok()) return Fail("client", api.status());
  if (mode == "make" && argc == 5) {
    platform::Status s = Make(**api, ns, count);
    if (!s.ok()) return Fail("making the ConfigMaps", s);
    std::printf("RESULT made=%d\n", count);
    return 0;
  }
  if (mode != "change" || argc != 7) return Usage(argv[0]);
  const double rate = std::atof(argv[5]), seconds = std::atof(argv[6]);
  if (rate <= 0 || rate > 100000 || seconds <= 0 || seconds > 24 * 3600) return Usage(argv[0]);
  Changes changes(**api, ns, count, rate, seconds);
  changes.Run();
  std::printf("RESULT made=%ld failed=%ld late=%ld seconds=%.3f\n", changes.made(),
              changes.failed(), changes.late(), changes.seconds());
  return changes.failed() == 0 ? 0 : 1;
}
