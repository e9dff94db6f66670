#include "platform/kube/dynamic_rest_mapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/kube/errors.h"
#include "platform/kube/testing/fake_client.h"

namespace platform::kube {
namespace {

namespace kube = platform::kube;

class MapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<testing::FakeClient>();
    fake_->ServeRaw([this](const std::string& path) -> Result<std::string> {
      ++discovery_calls_;
      if (slow_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms_.load()));
      if (fail_) return Status::Error("connection refused");
      if (throw_once_.exchange(false)) throw std::runtime_error("client failed");
      if (path == "/api") return std::string(R"({"versions":["v1"]})");
      if (path == "/api/v1") {
        return std::string(R"({"resources":[
          {"name":"configmaps","singularName":"configmap","namespaced":true,"kind":"ConfigMap"},
          {"name":"namespaces","singularName":"namespace","namespaced":false,"kind":"Namespace"},
          {"name":"namespaces/status","namespaced":false,"kind":"Namespace"}]})");
      }
      if (path == "/apis") {
        std::string groups = R"({"name":"broken.io","versions":[{"version":"v1"}]})";
        if (crd_installed_) {
          groups +=
              R"(,{"name":"x.io","versions":[{"version":"v1"}],"preferredVersion":{"version":"v1"}})";
        }
        return R"({"groups":[)" + groups + "]}";
      }
      if (path == "/apis/x.io/v1") {
        if (malformed_) {
          return std::string(R"({"resources":["widgets",
            {"name":"widgets","namespaced":"yes","kind":"Widget"},
            {"name":{},"namespaced":true,"kind":"Widget"},
            {"name":"gadgets","namespaced":true,"kind":"Gadget"}]})");
        }
        return std::string(R"({"resources":[
          {"name":"widgets","namespaced":true,"kind":"Widget"},
          {"name":"gadgets","namespaced":true,"kind":"Gadget"}]})");
      }
      return kube::NewAPIError(503, "ServiceUnavailable", "aggregated server down");
    });
  }
  Result<std::shared_ptr<DynamicRESTMapper>> Make(DynamicRESTMapperOptions opts = {}) {
    opts.sleep = [this](const Context&, std::chrono::milliseconds d) {
      std::lock_guard<std::mutex> l(sleeps_mu_);
      sleeps_.push_back(d);
    };
    return DynamicRESTMapper::New(ctx_, fake_, std::move(opts));
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<testing::FakeClient> fake_;
  bool crd_installed_ = false;
  bool fail_ = false;
  bool malformed_ = false;
  std::atomic<bool> throw_once_ = false;
  std::atomic<int> discovery_calls_ = 0;
  std::atomic<int> slow_ms_ = 0;
  std::mutex sleeps_mu_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

TEST_F(MapperTest, KnownKindsNeedNoCallAndPartialDiscoveryIsTolerated) {
  auto m = Make();
  ASSERT_TRUE(m.ok()) << m.status().message();
  int before = discovery_calls_;
  auto cm = (*m)->RESTMappingFor(ctx_, {"", "ConfigMap"}, {"v1"});
  ASSERT_TRUE(cm.ok());
  EXPECT_EQ(cm->resource.String(), "/v1, Resource=configmaps");
  EXPECT_EQ(cm->scope, kube::kRESTScopeNamespace);
  auto ns = (*m)->RESTMappingFor(ctx_, {"", "Namespace"}, {});
  ASSERT_TRUE(ns.ok());
  EXPECT_EQ(ns->scope, kube::kRESTScopeRoot);
  EXPECT_EQ(*(*m)->ResourceSingularizer(ctx_, "configmaps"), "configmap");
  EXPECT_EQ(discovery_calls_, before);
}

TEST_F(MapperTest, KindInstalledLaterIsFoundAfterOneReload) {
  auto m = Make();
  ASSERT_TRUE(m.ok());
  crd_installed_ = true;
  auto w = (*m)->RESTMappingFor(ctx_, {"x.io", "Widget"}, {"v1"});
  ASSERT_TRUE(w.ok()) << w.status().message();
  EXPECT_EQ(w->resource.String(), "x.io/v1, Resource=widgets");
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)});
}

TEST_F(MapperTest, UnknownKindReloadsThreeTimes) {
  auto m = Make();
  ASSERT_TRUE(m.ok());
  auto w = (*m)->RESTMappingFor(ctx_, {"nope.io", "Nope"}, {"v1"});
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(kube::IsNoKindMatchItself(w.status()));
  EXPECT_EQ(w.status().message(), "no matches for kind \"Nope\" in version \"nope.io/v1\"");
  using Ms = std::chrono::milliseconds;
  EXPECT_EQ(sleeps_, (std::vector<Ms>{Ms(500), Ms(1000), Ms(1500)}));
  // A wrapped no-match error does not count.
  EXPECT_FALSE(kube::IsNoKindMatchItself(Status::Wrap("x: ", w.status())));
}

TEST_F(MapperTest, FailedReloadEndsTheRetries) {
  auto m = Make();
  ASSERT_TRUE(m.ok());
  fail_ = true;
  auto w = (*m)->RESTMappingFor(ctx_, {"x.io", "Widget"}, {"v1"});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(sleeps_.size(), 1u);
  // The old snapshot still answers.
  EXPECT_TRUE((*m)->RESTMappingFor(ctx_, {"", "ConfigMap"}, {"v1"}).ok());
}

TEST_F(MapperTest, ManagerStyleMapperReadsOnFirstUseAndReloadsOnceWithoutWaiting) {
  DynamicRESTMapperOptions opts;
  opts.max_retries = 1;
  opts.retry_step = std::chrono::milliseconds(0);
  opts.load_on_first_use = true;
  fail_ = true;
  auto m = Make(opts);
  ASSERT_TRUE(m.ok()) << "nothing is read at construction";
  EXPECT_EQ(discovery_calls_, 0);
  EXPECT_EQ((*m)->RESTMappingFor(ctx_, {"", "ConfigMap"}, {"v1"}).status().message(),
            "connection refused");
  fail_ = false;
  auto cm = (*m)->RESTMappingFor(ctx_, {"", "ConfigMap"}, {"v1"});
  ASSERT_TRUE(cm.ok()) << cm.status().message();
  EXPECT_TRUE(cm->Namespaced());
  crd_installed_ = true;
  EXPECT_TRUE((*m)->RESTMappingFor(ctx_, {"x.io", "Widget"}, {"v1"}).ok());
  auto none = (*m)->RESTMappingFor(ctx_, {"nope.io", "Nope"}, {"v1"});
  EXPECT_TRUE(IsNoMatchError(none.status()));
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(0),
                                                             std::chrono::milliseconds(0)}));
}

// Lookups that start together, before the first snapshot or on one missing
// kind, share one discovery fetch: the client they share is rate-limited,
// and a fetch per caller once starved every other request of the manager.
TEST_F(MapperTest, ConcurrentLookupsShareOneDiscoveryFetch) {
  DynamicRESTMapperOptions opts;
  opts.load_on_first_use = true;
  opts.max_retries = 1;
  opts.retry_step = std::chrono::milliseconds(0);
  auto m = Make(opts);
  ASSERT_TRUE(m.ok());
  // Paths of one whole discovery: /api, /api/v1, /apis, the broken group.
  constexpr int kOneFetch = 4;
  slow_ms_ = 20;
  auto together = [&](GroupKind gk) {
    std::vector<std::thread> threads;
    std::atomic<int> found = 0;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        if ((*m)->RESTMappingFor(ctx_, gk, {"v1"}).ok()) ++found;
      });
    }
    for (auto& t : threads) t.join();
    return found.load();
  };
  EXPECT_EQ(together({"", "ConfigMap"}), 8);
  EXPECT_EQ(discovery_calls_, kOneFetch);
  // A kind installed later: the eight misses reload once between them.
  crd_installed_ = true;
  discovery_calls_ = 0;
  EXPECT_EQ(together({"x.io", "Widget"}), 8);
  EXPECT_EQ(discovery_calls_, kOneFetch + 1);
}

// A malformed entry is skipped (the rest of its group-version still maps),
// and once the server answers well again the next reload sees it.
TEST_F(MapperTest, MalformedEntryIsSkippedAndAFixedAnswerIsUsed) {
  crd_installed_ = true;
  malformed_ = true;
  auto m = Make();
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_TRUE((*m)->RESTMappingFor(ctx_, {"x.io", "Gadget"}, {"v1"}).ok());
  EXPECT_TRUE(IsNoMatchError((*m)->RESTMappingFor(ctx_, {"x.io", "Widget"}, {"v1"}).status()));
  malformed_ = false;
  auto [dctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(5));
  ASSERT_TRUE((*m)->Reload(dctx).ok());
  auto w = (*m)->RESTMappingFor(dctx, {"x.io", "Widget"}, {"v1"});
  ASSERT_TRUE(w.ok()) << w.status().message();
  EXPECT_TRUE(w->Namespaced());
}

// However a reload ends, the next one runs instead of waiting for it.
TEST_F(MapperTest, ReloadThatThrowsDoesNotBlockTheNext) {
  auto m = Make();
  ASSERT_TRUE(m.ok());
  throw_once_ = true;
  EXPECT_THROW((void)(*m)->Reload(ctx_), std::runtime_error);
  crd_installed_ = true;
  auto [dctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(5));
  Status s = (*m)->Reload(dctx);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_TRUE((*m)->RESTMappingFor(dctx, {"x.io", "Widget"}, {"v1"}).ok());
}

TEST_F(MapperTest, CancelledLookupStopsRetrying) {
  auto m = Make();
  ASSERT_TRUE(m.ok());
  auto [cctx, cancel] = WithCancel(ctx_);
  cancel();
  int before = discovery_calls_;
  auto w = (*m)->RESTMappingFor(cctx, {"nope.io", "Nope"}, {"v1"});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(discovery_calls_, before);
  EXPECT_EQ(sleeps_.size(), 1u);
}

TEST_F(MapperTest, UnreachableDiscoveryFailsConstruction) {
  fail_ = true;
  auto m = Make();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.status().message(), "connection refused");
}

}  // namespace
}  // namespace platform::kube
