#include "test/bench/objects.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kube/errors.h"

namespace test::bench {

platform::Status ForEachParallel(int count, const std::function<platform::Status(int)>& work,
                                 int threads) {
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;  // guards first
  platform::Status first;
  std::vector<std::thread> workers;
  for (int w = 0; w < threads; ++w) {
    workers.emplace_back([&] {
      for (int i; !failed && (i = next++) < count;) {
        platform::Status s = work(i);
        if (!s.ok()) {
          std::lock_guard<std::mutex> l(mu);
          if (!failed.exchange(true)) first = s;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  return first;
}

platform::Status CreateObjects(const platform::Context& ctx, platform::kube::Client& client,
                               const platform::kube::GroupVersionResource& gvr,
                               const std::string& ns, int count,
                               const std::function<platform::kube::Unstructured(int)>& make,
                               int threads) {
  return ForEachParallel(
      count,
      [&](int i) {
        auto r = client.Create(ctx, gvr, ns, make(i));
        if (!r.ok() && !platform::kube::IsAlreadyExists(r.status())) return r.status();
        return platform::Status();
      },
      threads);
}

}  // namespace test::bench
