#include "agent/pkg/setup/manager.h"

#include <gtest/gtest.h>

#include "agent/pkg/intent-agent/kind/keeper.h"
#include "platform/kube/testing/fake_client.h"

namespace agent::pkg::setup {
namespace {

// A cache from which informers cannot be removed.
class FixedCache : public platform::manager::Cache {
 public:
  platform::Status Get(const platform::Context&, const platform::kube::ObjectKey&,
                       platform::kube::Object*) override {
    return platform::Status();
  }
  platform::Result<std::vector<platform::kube::Unstructured>> List(
      const platform::Context&, const platform::kube::GroupVersionKind&,
      const platform::manager::ListOptions&) override {
    return std::vector<platform::kube::Unstructured>{};
  }
  platform::Result<std::shared_ptr<platform::manager::SharedInformer>> GetInformer(
      const platform::Context&, const platform::kube::GroupVersionKind&) override {
    return platform::Status::Error("none");
  }
  platform::Status IndexField(const platform::Context&, const platform::kube::GroupVersionKind&,
                              const std::string&, platform::manager::IndexFunc) override {
    return platform::Status();
  }
  platform::Result<std::vector<platform::kube::Unstructured>> ListByIndex(
      const platform::Context&, const platform::kube::GroupVersionKind&, const std::string&,
      const std::optional<std::string>&) override {
    return std::vector<platform::kube::Unstructured>{};
  }
  platform::Status Start(const platform::Context& ctx) override {
    ctx.Wait();
    return platform::Status();
  }
  bool WaitForCacheSync(const platform::Context&) override { return true; }
};

platform::manager::ManagerOptions Opts() {
  auto o = StartupManagerOptions(std::make_shared<platform::manager::Scheme>(), "0", false);
  o.client = std::make_shared<platform::kube::testing::FakeClient>();
  return o;
}

TEST(SetupManagerTest, StartupOptionsCarryTheLeaseIdentity) {
  auto o = StartupManagerOptions(nullptr, ":8080", true);
  EXPECT_EQ(o.leader_election_id, "agent.qalm.example");
  EXPECT_EQ(o.metrics_bind_address, ":8080");
  EXPECT_TRUE(o.leader_election);
  EXPECT_EQ(o.trims.count(intent_agent::kind::kCRDGVK), 1u) << "the CRDs are cached trimmed";
}

TEST(SetupManagerTest, BuildsManagerWithWatchManager) {
  auto set = SetupManager({}, Opts());
  ASSERT_TRUE(set.ok()) << set.status().message();
  EXPECT_NE(set->watch_manager, nullptr);
  EXPECT_NE(
      std::dynamic_pointer_cast<platform::kube::DynamicRESTMapper>(set->manager->GetRESTMapper()),
      nullptr);
  auto noop = platform::manager::ReconcilerFunc(
      [](const platform::Context&, const platform::manager::Request&)
          -> platform::Result<platform::manager::ReconcileResult> {
        return platform::manager::ReconcileResult{};
      });
  EXPECT_TRUE(set->manager->NewController("same", noop).ok());
  EXPECT_TRUE(set->manager->NewController("same", noop).ok()) << "name validation is skipped";
}

TEST(SetupManagerTest, RefusesACacheWithoutRemovableInformers) {
  auto o = Opts();
  o.new_cache = [](const platform::kube::ClientConfig&, const platform::manager::CacheOptions&)
      -> platform::Result<std::shared_ptr<platform::manager::Cache>> {
    return std::shared_ptr<platform::manager::Cache>(std::make_shared<FixedCache>());
  };
  auto set = SetupManager({}, o);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.status().message().rfind("expected dynamic cache, got: ", 0), 0u)
      << set.status().message();
}

TEST(SetupManagerTest, ManagerFailureIsWrapped) {
  auto o = Opts();
  o.leader_election = true;
  o.leader_election_namespace = "ns";
  o.lease_duration = std::chrono::seconds(1);
  o.renew_deadline = std::chrono::seconds(2);
  auto set = SetupManager({}, o);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.status().message(),
            "error starting manager: leaseDuration must be greater than renewDeadline");
}

}  // namespace
}  // namespace agent::pkg::setup
