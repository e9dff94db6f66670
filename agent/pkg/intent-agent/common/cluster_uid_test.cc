/*
 * Checks the refresh step with canned sources, then the direct read and the watched cache against
 * a test cluster. The cluster tests share a fixture that points POD_NAMESPACE at the test's own
 * namespace, since the code under test looks the namespace up from there. The cache test goes
 * through the life of one config map: absent, created, changed, emptied and deleted. It tells
 * cached answers from direct reads by passing a null client.
 */
#include "agent/pkg/intent-agent/common/cluster_uid.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/context/testing/eventually.h"
#include "platform/context/testing/running.h"
#include "platform/kube/config.h"
#include "platform/kube/errors.h"
#include "platform/log/testing/kv_capture.h"
#include "test/cluster/fixture.h"

namespace agent::pkg::intent_agent::common {
namespace {

using platform::Context;
using platform::Result;
using platform::Status;
using platform::log_::testing::KVCapture;
using namespace std::chrono_literals;

const platform::kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};

// Each case starts with "old" held and checks three results together: the error text, the held UID
// and the logged messages. The empty UID is logged by the refresh itself, while a source's error
// is only returned, so that case expects no log line.
TEST(RefreshClusterUIDTest, Table) {
  struct Case {
    const char* name;
    UpdateClusterMetadataFunc source;
    std::string want_error;
    std::string want_held;
    std::vector<std::string> want_logs;
  };
  // Builds a source that ignores its context and client and gives the same result on each call,
  // which lets the table pass a null client.
  auto returns = [](Result<std::string> r) -> UpdateClusterMetadataFunc {
    return [r](const Context&, std::shared_ptr<platform::kube::Client>) { return r; };
  };
  const std::vector<Case> cases = {
      {"no source", nullptr, "", "old", {}},
      {"same", returns(std::string("old")), "", "old", {}},
      {"changed", returns(std::string("new")), "", "new", {"updating to new clusterUID"}},
      {"empty", returns(std::string()), "clusterUID is empty", "old", {"updating clusterUID"}},
      {"error",
       returns(Status::Error("failed to get agent details, boom")),
       "failed to get agent details, boom",
       "old",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KVCapture sink;
    std::string held = "old";
    Status s = RefreshClusterUID(Context::Background(), c.source, nullptr, &held, sink.logger());
    EXPECT_EQ(s.message(), c.want_error);
    EXPECT_EQ(held, c.want_held);
    EXPECT_EQ(sink.messages(), c.want_logs);
  }
}

// Fixture for tests that need a real API server. It sets POD_NAMESPACE for the whole process, so a
// test may change or unset it midway to act out another pod namespace.
class GetLatestClusterUIDTest : public test::cluster::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    setenv("POD_NAMESPACE", ns().c_str(), 1);
  }
  void TearDown() override { unsetenv("POD_NAMESPACE"); }

  std::shared_ptr<platform::kube::Client> ClientFor(const std::string& kubeconfig) {
    auto config = platform::kube::LoadKubeconfigFile(kubeconfig);
    EXPECT_TRUE(config.ok()) << config.status().message();
    auto client = platform::kube::NewClient(*config);
    EXPECT_TRUE(client.ok()) << client.status().message();
    return *client;
  }
  // Creates the object as the cluster admin, whichever user the test is about, so that a
  // restricted user's rights affect only the read under test. The default group and version
  // address core resources such as config maps; roles and role bindings pass their own group.
  void CreateJSON(const std::string& ns, const std::string& resource, const std::string& json,
                  const std::string& group = "", const std::string& version = "v1") {
    auto admin = ClientFor(cluster().admin_kubeconfig_path());
    auto obj = platform::kube::Unstructured::FromJSON(json);
    ASSERT_TRUE(obj.ok()) << obj.status().message();
    auto made = admin->Create(Context::Background(), {group, version, resource}, ns, *obj);
    ASSERT_TRUE(made.ok()) << made.status().message();
  }
};

// First the error for an absent config map, then a successful read by a user whose only granted
// rights are on config maps in this namespace. A read that needed anything wider, such as listing
// across namespaces, would be refused for that user.
TEST_F(GetLatestClusterUIDTest, ReadsTheStackConfigOfThePodNamespaceOnly) {
  auto admin = ClientFor(cluster().admin_kubeconfig_path());
  auto missing = GetLatestClusterUID(Context::Background(), admin);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message().rfind("failed to get agent details, ", 0), 0u)
      << missing.status().message();
  // The added prefix must not hide the cause: the wrapped status still has to be recognised as
  // not-found.
  EXPECT_TRUE(platform::kube::IsNotFound(missing.status()));

  CreateJSON(ns(), "configmaps",
             R"({"metadata":{"name":"stack-config"},"data":{"resource_uid":"uid-1"}})");

  // A user that may read config maps of this one namespace and nothing else.
  auto user = cluster().MintUser("uid-reader-" + ns());
  ASSERT_TRUE(user.ok()) << user.status().message();
  // The role grants the rights and the binding below ties them to the minted user; both must exist
  // before the read.
  CreateJSON(ns(), "roles",
             R"({"metadata":{"name":"cm-reader"},"rules":[{"apiGroups":[""],)"
             R"("resources":["configmaps"],"verbs":["get","list","watch"]}]})",
             "rbac.authorization.k8s.io");
  CreateJSON(
      ns(), "rolebindings",
      R"({"metadata":{"name":"cm-reader"},"roleRef":{"apiGroup":"rbac.authorization.k8s.io",)"
      R"("kind":"Role","name":"cm-reader"},"subjects":[{"kind":"User","name":")" +
          user->name + R"("}]})",
      "rbac.authorization.k8s.io");
  auto uid = GetLatestClusterUID(Context::Background(), ClientFor(user->kubeconfig_path));
  ASSERT_TRUE(uid.ok()) << uid.status().message();
  EXPECT_EQ(*uid, "uid-1");
}

// The client here is a working admin client, so the failure can come only from the namespace
// lookup.
TEST_F(GetLatestClusterUIDTest, WithoutPodNamespace) {
  unsetenv("POD_NAMESPACE");
  auto uid =
      GetLatestClusterUID(Context::Background(), ClientFor(cluster().admin_kubeconfig_path()));
  ASSERT_FALSE(uid.ok());
  EXPECT_EQ(uid.status().message().rfind("failed to get pod namespace, ", 0), 0u)
      << uid.status().message();
}

// The watched stack configuration answers the refresh: a source given no
// client can only answer from the cache, so every answer below that is not
// the direct read's "no Kubernetes client" came from the watch.
TEST_F(GetLatestClusterUIDTest, CachedSourceFollowsTheStackConfigAndFallsBackToTheRead) {
  auto admin = ClientFor(cluster().admin_kubeconfig_path());
  auto cache = std::make_shared<StackConfigCache>(admin, ns(), platform::log_::KVLogger());
  auto source = CachedClusterUID(cache);
  const std::string direct = "failed to get agent details, no Kubernetes client";
  // Turns the source's answer into one string: "uid:" plus the UID on success, or the error
  // message. An empty UID thus shows as "uid:", distinct from any failure.
  auto from_cache = [&]() -> std::string {
    auto uid = source(Context::Background(), nullptr);
    return uid.ok() ? "uid:" + *uid : uid.status().message();
  };
  EXPECT_EQ(from_cache(), direct) << "not started: the direct read";

  CreateJSON(ns(), "configmaps",
             R"({"metadata":{"name":"stack-config"},"data":{"resource_uid":"uid-1"}})");
  // Another config map of the namespace is no stack configuration.
  CreateJSON(ns(), "configmaps",
             R"({"metadata":{"name":"other"},"data":{"resource_uid":"uid-other"}})");
  platform::testing::Running running([&](const Context& c) { return cache->Start(c); });
  // The watch runs alongside the test, so its effects are polled for rather than expected at once.
  ASSERT_TRUE(platform::testing::Eventually([&] { return from_cache() == "uid:uid-1"; }, 20s));

  // Reads the current object, changes the UID and writes it back, so the update carries the
  // object's latest metadata.
  auto set_uid = [&](const std::string& uid) {
    auto cm = admin->Get(Context::Background(), kConfigMaps, ns(), "stack-config");
    ASSERT_TRUE(cm.ok()) << cm.status().message();
    cm->content()["data"]["resource_uid"] = uid;
    ASSERT_TRUE(admin->Update(Context::Background(), kConfigMaps, ns(), *cm).ok());
  };
  // A changed UID reaches the refresh, which keeps and logs it; an empty
  // one is refused as the direct read's would be.
  set_uid("uid-2");
  // Waits until the cache has the new UID; refreshing earlier could still see "uid-1" and log
  // nothing.
  ASSERT_TRUE(platform::testing::Eventually([&] { return from_cache() == "uid:uid-2"; }, 20s));
  KVCapture sink;
  // Holds the previous UID, so the refresh must see a difference, replace it and log once.
  std::string held = "uid-1";
  EXPECT_TRUE(RefreshClusterUID(Context::Background(), source, nullptr, &held, sink.logger()).ok());
  EXPECT_EQ(held, "uid-2");
  EXPECT_EQ(sink.messages(), std::vector<std::string>{"updating to new clusterUID"});
  set_uid("");
  // The empty UID is served from the cache as a successful answer; it is RefreshClusterUID that
  // turns it into an error.
  ASSERT_TRUE(platform::testing::Eventually([&] { return from_cache() == "uid:"; }, 20s));
  EXPECT_EQ(
      RefreshClusterUID(Context::Background(), source, nullptr, &held, sink.logger()).message(),
      kClusterUIDEmpty);
  // The refused empty value leaves the last good UID in place.
  EXPECT_EQ(held, "uid-2");

  // Another pod namespace, or none, is not the cache's.
  setenv("POD_NAMESPACE", "elsewhere", 1);
  // The cache still holds its config map, but its namespace no longer equals the pod's, so the
  // source goes on to the direct read and fails on the null client.
  EXPECT_EQ(from_cache(), direct);
  unsetenv("POD_NAMESPACE");
  // With no namespace at all, the direct read stops at its first step, before it looks at the
  // client.
  EXPECT_EQ(from_cache().rfind("failed to get pod namespace, ", 0), 0u) << from_cache();
  setenv("POD_NAMESPACE", ns().c_str(), 1);

  // Gone: the direct read answers, with its not-found error.
  ASSERT_TRUE(admin->Delete(Context::Background(), kConfigMaps, ns(), "stack-config").ok());
  // Once the watch reports the deletion, the cache has no answer, and the null client again
  // exposes the direct read.
  ASSERT_TRUE(platform::testing::Eventually([&] { return from_cache() == direct; }, 20s));
  auto missing = source(Context::Background(), admin);
  EXPECT_TRUE(platform::kube::IsNotFound(missing.status())) << missing.status().message();
}

}  // namespace
}  // namespace agent::pkg::intent_agent::common
