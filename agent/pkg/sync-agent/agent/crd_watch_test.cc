// The CRD watch against a scripted source: a listing is told only once it
// is complete, then the watched additions and deletions of CRDs, never a
// modification or an object of another kind.

#include "agent/pkg/sync-agent/agent/crd_watch.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/context/testing/eventually.h"
#include "platform/kube/testing/scripted_watch.h"
#include "platform/log/testing/log_capture.h"

namespace agent::pkg::sync_agent::agent {
namespace {

using namespace std::chrono_literals;
namespace kube = platform::kube;

kube::Unstructured Object(const std::string& kind, const std::string& name) {
  return kube::Unstructured(kube::Json{{"apiVersion", "apiextensions.k8s.io/v1"},
                                       {"kind", kind},
                                       {"metadata", {{"name", name}, {"resourceVersion", "7"}}}});
}

platform::Result<std::optional<kube::WatchEvent>> Ev(const std::string& type,
                                                     kube::Unstructured obj) {
  return std::optional<kube::WatchEvent>(kube::WatchEvent{type, std::move(obj)});
}

TEST(CRDWatchTest, TellsCompleteListingsThenAddedAndDeleted) {
  std::mutex mu;
  int lists = 0;
  kube::ListWatchSource source;
  // Two pages; the second fails the first time, so the first listing never
  // completes.
  source.list_page = [&](const platform::Context&,
                         const kube::ListOptions& o) -> platform::Result<kube::UnstructuredList> {
    std::lock_guard l(mu);
    kube::UnstructuredList page;
    page.resource_version = "5";
    if (o.continue_token.empty()) {
      page.items.push_back(Object("CustomResourceDefinition", "a"));
      page.continue_token = "next";
      return page;
    }
    if (++lists == 1) return platform::Status::Error("page lost");
    page.items.push_back(Object("CustomResourceDefinition", "b"));
    return page;
  };
  source.watch =
      [](const platform::Context& ctx,
         const kube::ListOptions&) -> platform::Result<std::unique_ptr<kube::WatchStream>> {
    kube::testing::WatchScript script{
        Ev(kube::kWatchAdded, Object("CustomResourceDefinition", "c")),
        Ev(kube::kWatchModified, Object("CustomResourceDefinition", "a")),
        Ev(kube::kWatchAdded, Object("ConfigMap", "not-a-crd")),
        Ev(kube::kWatchDeleted, Object("CustomResourceDefinition", "a")),
    };
    return std::unique_ptr<kube::WatchStream>(new kube::testing::ScriptedWatch(script, ctx));
  };
  observer::ReflectorOptions opts;
  opts.backoff.initial_interval = 5ms;
  opts.backoff.max_interval = 20ms;
  opts.backoff_jitter = 0;

  std::vector<std::string> told;
  platform::log_::testing::LogCapture log;
  CRDWatch watch(source, log.logger(), opts, [&](const kube::Unstructured& crd, bool deleted) {
    std::lock_guard l(mu);
    told.push_back((deleted ? "deleted " : "added ") + crd.GetName());
  });
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  std::thread run([&, ctx = ctx] { watch.Run(ctx); });
  EXPECT_TRUE(platform::testing::Eventually([&] {
    std::lock_guard l(mu);
    return told.size() >= 4;
  }));
  cancel();
  run.join();
  EXPECT_EQ(told, (std::vector<std::string>{"added a", "added b", "added c", "deleted a"}));
  EXPECT_FALSE(log.WithMessage("apiextensions.k8s.io/v1, Resource=customresourcedefinitions: "
                               "expected gvk apiextensions.k8s.io/v1, "
                               "Kind=CustomResourceDefinition, but watch event object had gvk "
                               "apiextensions.k8s.io/v1, Kind=ConfigMap")
                   .empty())
      << log.Text();
}

}  // namespace
}  // namespace agent::pkg::sync_agent::agent
