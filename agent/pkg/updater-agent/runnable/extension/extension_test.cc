/*
 * Runs whole handler passes against the API server of a test cluster and judges them by the
 * objects read back. Each test makes its own namespaces and Extensions, calls HandleFor, and then
 * looks at references, labels, uids and resource versions. The cluster is shared and a pass covers
 * every Extension in it, so names are built from the fresh namespace and failures of other tests
 * are filtered out.
 */
#include "agent/pkg/updater-agent/runnable/extension/extension.h"

#include <gtest/gtest.h>

#include "agent/pkg/log/log.h"
#include "platform/kube/errors.h"
#include "test/cluster/cluster.h"

namespace agent::pkg::updater_agent::runnable::extension {
namespace {

using platform::Context;
using platform::Status;
using platform::kube::Unstructured;

// Group, version and plurals are spelled out here, apart from the handler's own constants, so a
// change to those shows up as a failing test.
const platform::kube::GroupVersionResource kExtensions{"clusters.qalm.example", "v1alpha1",
                                                       "extensions"};
const platform::kube::GroupVersionResource kIntegrations{"clusters.qalm.example", "v1alpha1",
                                                         "extensionintegrations"};
const platform::kube::GroupVersionResource kOwners{"clusters.qalm.example", "v1alpha1",
                                                   "extensionresourceowners"};

class ExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cluster = test::cluster::TestCluster::Get();
    ASSERT_TRUE(cluster.ok()) << cluster.status().message();
    cluster_ = *cluster;
    ASSERT_TRUE(cluster_
                    ->InstallCRDs({AGENT_SOURCE_DIR "/test/manifests/extensions.yaml",
                                   AGENT_SOURCE_DIR "/test/manifests/extensionintegrations.yaml",
                                   AGENT_SOURCE_DIR "/test/manifests/extensionresourceowners.yaml"})
                    .ok());
    auto cfg = platform::kube::LoadKubeconfigFile(cluster_->admin_kubeconfig_path());
    ASSERT_TRUE(cfg.ok());
    kube_ = *platform::kube::NewClient(*cfg);
    // A pass does not use the recorder, so null will do.
    handler_ = std::make_shared<ExtensionHandler>(kube_, nullptr);
  }

  std::string NewNamespace() {
    auto ns = cluster_->CreateNamespace("ext-");
    EXPECT_TRUE(ns.ok());
    return *ns;
  }

  // owner_refs is a raw JSON array put into the metadata as it is; when empty, the field is left
  // out altogether.
  Unstructured CreateExtension(const std::string& ns, const std::string& name,
                               const std::string& owner_refs = "") {
    auto ext = Unstructured::FromJSON(
        R"({"apiVersion":"clusters.qalm.example/v1alpha1","kind":"Extension","metadata":{"name":")" +
        name + R"(")" + (owner_refs.empty() ? "" : R"(,"ownerReferences":)" + owner_refs) +
        R"(},"spec":{}})");
    EXPECT_TRUE(ext.ok());
    auto created = kube_->Create(Context::Background(), kExtensions, ns, *ext);
    EXPECT_TRUE(created.ok()) << created.status().message();
    return created.ok() ? *created : Unstructured();
  }

  Unstructured Get(const platform::kube::GroupVersionResource& gvr, const std::string& ns,
                   const std::string& name) {
    auto obj = kube_->Get(Context::Background(), gvr, ns, name);
    EXPECT_TRUE(obj.ok()) << gvr.resource << " " << name << ": " << obj.status().message();
    // A failed read marks the test as failed but returns an empty object, so the checks after it
    // still run and report.
    return obj.ok() ? *obj : Unstructured();
  }

  // Errors of other tests' Extensions are not this test's concern.
  Status HandleFor(const std::string& ns) {
    Status err = handler_->Handle(Context::Background());
    // Success here means only that no failure text mentions ns, which is why the tests also read
    // the objects back. A returned error may hold lines about other Extensions too, so callers
    // search the message instead of comparing it whole.
    if (err.ok() || err.message().find(ns) == std::string::npos) return Status();
    return err;
  }

  test::cluster::TestCluster* cluster_ = nullptr;
  std::shared_ptr<platform::kube::Client> kube_;
  std::shared_ptr<ExtensionHandler> handler_;
};

TEST_F(ExtensionTest, OwnerLabelsAndReferencesIdempotently) {
  const std::string ns = NewNamespace();
  // Owners are cluster-scoped and named after the Extension, so the namespace in the name keeps
  // tests from meeting on one owner.
  const std::string name = "e-" + ns;
  CreateExtension(ns, name);
  ASSERT_TRUE(HandleFor(ns).ok());

  Unstructured owner = Get(kOwners, "", "corvane-system-qalm-" + name);
  EXPECT_EQ(owner.GetLabels(), (platform::kube::StringMap{{"pxq-extension-name", name},
                                                          {"pxq-extension-namespace", ns}}));
  // Both objects must carry the uid of the stored owner, not just its name, since Kubernetes
  // identifies an owner by uid.
  for (const auto& obj : {Get(kExtensions, ns, name), Get(kIntegrations, ns, name)}) {
    auto ref = GetExtensionResourceOwnerRef(obj);
    ASSERT_TRUE(ref.has_value()) << obj.GetKind();
    EXPECT_EQ(ref->name, owner.GetName());
    EXPECT_EQ(ref->uid, owner.GetUID());
  }

  // The server changes the resource version whenever a stored object changes, so equal versions
  // after the second pass show that it altered neither object.
  const std::string ext_rv = Get(kExtensions, ns, name).GetResourceVersion();
  const std::string int_rv = Get(kIntegrations, ns, name).GetResourceVersion();
  ASSERT_TRUE(HandleFor(ns).ok());
  EXPECT_EQ(Get(kExtensions, ns, name).GetResourceVersion(), ext_rv);
  EXPECT_EQ(Get(kIntegrations, ns, name).GetResourceVersion(), int_rv);
  EXPECT_EQ(Get(kOwners, "", owner.GetName()).GetUID(), owner.GetUID());
}

TEST_F(ExtensionTest, ExistingReferenceIsReused) {
  const std::string ns = NewNamespace();
  const std::string name = "e-" + ns;
  // The reference names an owner that this test never creates, to show that the handler takes the
  // reference over without looking the owner up.
  CreateExtension(ns, name,
                  R"([{"apiVersion":"clusters.qalm.example/v1alpha1",
                      "kind":"ExtensionResourceOwner","name":"custom","uid":"u-1"}])");
  // An integration that exists without a reference gets one.
  auto integration = GetExtensionIntegrationManifest(Get(kExtensions, ns, name));
  ASSERT_TRUE(kube_->Create(Context::Background(), kIntegrations, ns, integration).ok());
  ASSERT_TRUE(HandleFor(ns).ok());

  auto ref = GetExtensionResourceOwnerRef(Get(kIntegrations, ns, name));
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->name, "custom");
  EXPECT_EQ(ref->uid, "u-1");
  // No owner under the generated name means the pass did not enter the creation path at all.
  auto none = kube_->Get(Context::Background(), kOwners, "", "corvane-system-qalm-" + name);
  EXPECT_TRUE(platform::kube::IsNotFound(none.status()));
}

TEST_F(ExtensionTest, SameNameInTwoNamespacesIsRefused) {
  const std::string ns1 = NewNamespace();
  const std::string ns2 = NewNamespace();
  const std::string name = "e-" + ns1;
  CreateExtension(ns1, name);
  // This pass must come before the second Extension exists; otherwise the order of the list would
  // decide which namespace gets the owner.
  ASSERT_TRUE(HandleFor(ns1).ok());
  CreateExtension(ns2, name);
  Status err = HandleFor(ns2);
  EXPECT_NE(
      err.message().find("extension resource owner corvane-system-qalm-" + name +
                         " belongs to extension " + ns1 + "/" + name + ", not " + ns2 + "/" + name),
      std::string::npos)
      << err.message();
  // The refusal comes before anything is written for the second Extension, so it has neither a
  // reference nor an integration, while the first keeps its own.
  EXPECT_FALSE(GetExtensionResourceOwnerRef(Get(kExtensions, ns2, name)).has_value());
  auto missing = kube_->Get(Context::Background(), kIntegrations, ns2, name);
  EXPECT_TRUE(platform::kube::IsNotFound(missing.status()));
  EXPECT_TRUE(GetExtensionResourceOwnerRef(Get(kIntegrations, ns1, name)).has_value());
}

TEST_F(ExtensionTest, OwnerOfADeletedExtensionFollowsItsNamesake) {
  const std::string ns1 = NewNamespace();
  const std::string ns2 = NewNamespace();
  const std::string name = "e-" + ns1;
  CreateExtension(ns1, name);
  ASSERT_TRUE(HandleFor(ns1).ok());
  // Kept so that the uid can be compared after the takeover.
  const Unstructured before = Get(kOwners, "", "corvane-system-qalm-" + name);
  // Removes the Extension alone. Kubernetes deletes dependents along with an owner, not the other
  // way round, so the owner remains with labels pointing at nothing.
  ASSERT_TRUE(kube_->Delete(Context::Background(), kExtensions, ns1, name).ok());

  CreateExtension(ns2, name);
  ASSERT_TRUE(HandleFor(ns2).ok());
  const Unstructured owner = Get(kOwners, "", before.GetName());
  // The same uid shows that the owner was relabelled, not deleted and made anew.
  EXPECT_EQ(owner.GetUID(), before.GetUID());
  EXPECT_EQ(owner.GetLabels(), (platform::kube::StringMap{{"pxq-extension-name", name},
                                                          {"pxq-extension-namespace", ns2}}));
  for (const auto& obj : {Get(kExtensions, ns2, name), Get(kIntegrations, ns2, name)}) {
    auto ref = GetExtensionResourceOwnerRef(obj);
    ASSERT_TRUE(ref.has_value()) << obj.GetKind();
    EXPECT_EQ(ref->uid, owner.GetUID());
  }
  // While the new holder lives, the old namespace's namesake is refused again.
  CreateExtension(ns1, name);
  // The labels now name the Extension in ns2, which exists, so having held the owner earlier gives
  // ns1 no claim to it.
  Status err = HandleFor(ns1);
  EXPECT_NE(err.message().find(" belongs to extension " + ns2 + "/" + name), std::string::npos)
      << err.message();
}

}  // namespace
}  // namespace agent::pkg::updater_agent::runnable::extension
