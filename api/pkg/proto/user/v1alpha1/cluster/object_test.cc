/*
 * Pins down what the object view reports about a Cluster and which writes it lets through. Tests
 * wrap a pointer to a message, then compare getters with fixed texts or check the message after a
 * setter. Label and annotation setters write to the message, SetResourceVersion succeeds without
 * storing anything, and the name, namespace, uid and kind setters fail. The last test reaches the
 * view through the scheme, which AddToScheme has to fill before New is asked for the kind.
 */
#include "api/pkg/proto/user/v1alpha1/cluster/object.h"

#include <gtest/gtest.h>

#include "api/pkg/proto/user/v1alpha1/cluster/scheme.h"

namespace api::pkg::proto::user::v1alpha1::cluster {
namespace {

using api_machinery::pkg::resource::ErrNotImplemented;

// The uid "u1" and resource version "42" are literals that the identifier test compares against,
// so they have to change together.
Cluster MakeCluster(const std::string& org, const std::string& ns, const std::string& name) {
  Cluster c;
  c.mutable_full_name()->set_org_id(org);
  c.mutable_full_name()->set_vorthal_namespace(ns);
  c.mutable_full_name()->set_name(name);
  c.mutable_meta()->set_uid("u1");
  c.mutable_meta()->set_resource_version("42");
  return c;
}

TEST(ClusterObjectTest, IdentifiersCopyTheirPartsUnescaped) {
  struct Case {
    std::string org, ns, name, rid;
  };
  const std::vector<Case> cases = {
      {"o1", "ns1", "c1", "rid:c:o1:ns1:c1"},
      // A colon is copied as it is, so two resources may share one identifier.
      {"o1", "ns1", "a:b", "rid:c:o1:ns1:a:b"},
      {"o1:ns1", "a", "b", "rid:c:o1:ns1:a:b"},
      {"", "", "c1", "rid:c:::c1"},
  };
  for (const auto& c : cases) {
    Cluster msg = MakeCluster(c.org, c.ns, c.name);
    ClusterObject obj(&msg);
    EXPECT_EQ(obj.RID().str(), c.rid);
    // GetNamespace gives the whole identifier, not the vorthal_namespace field: "rid:c:o1:ns1:c1"
    // rather than "ns1".
    EXPECT_EQ(obj.GetNamespace(), c.rid);
    EXPECT_EQ(obj.GetName(), c.name);
    EXPECT_EQ(obj.GetUID(), "u1");
    EXPECT_EQ(obj.GetResourceVersion(), "42");
    EXPECT_EQ(obj.SelfReference().rid(), c.rid);
    EXPECT_EQ(obj.SelfReference().uid(), "u1");
  }
}

TEST(ClusterObjectTest, AbsentPartsReadAsEmpty) {
  Cluster bare;
  ClusterObject present(&bare);
  ClusterObject absent(static_cast<Cluster*>(nullptr));
  for (const ClusterObject* obj : {&present, &absent}) {
    EXPECT_EQ(obj->RID().str(), "rid:c:::");
    EXPECT_EQ(obj->GetName(), "");
    EXPECT_EQ(obj->GetUID(), "");
    EXPECT_EQ(obj->GetResourceVersion(), "");
    // Reading does not create metadata: the map pointer is null for a bare message too, while
    // GetLabels still gives an empty map.
    EXPECT_EQ(obj->LabelsMap(), nullptr);
    EXPECT_TRUE(obj->GetLabels().empty());
    EXPECT_EQ(obj->SelfReference().rid(), "rid:c:::");
    EXPECT_EQ(obj->SelfReference().uid(), "");
  }
  EXPECT_EQ(absent.DeepCopyObject(), nullptr);
  // With no message to hold them the labels are dropped, and the call still reports success.
  EXPECT_TRUE(absent.SetLabels({{"a", "b"}}).ok());
  EXPECT_FALSE(absent.SetName("x").ok()) << "refused even without a message";
}

TEST(ClusterObjectTest, FixedKindAndUnconsultedMetadata) {
  Cluster msg = MakeCluster("o1", "ns1", "c1");
  // The message's own type disagrees with the view on purpose; the kind has to come from
  // ClusterTraits.
  msg.mutable_type()->set_kind("Namespace");
  msg.mutable_type()->set_package("qalm.user.v1alpha1.cluster.namespace");
  msg.mutable_meta()->set_generation(7);
  msg.mutable_meta()->mutable_creation_time()->set_seconds(1700000000);
  ClusterObject obj(&msg);
  EXPECT_EQ(obj.GetObjectKind(), (platform::kube::GroupVersionKind{"qalm.user.v1alpha1.cluster",
                                                                   "v1alpha1", "Cluster"}));
  EXPECT_EQ(obj.GetGeneration(), 0);
  EXPECT_EQ(obj.GetCreationTimestamp(), "");
  EXPECT_EQ(obj.GetGenerateName(), "");
}

TEST(ClusterObjectTest, RefusedSettersChangeNothing) {
  Cluster msg = MakeCluster("o1", "ns1", "c1");
  const std::string before = msg.SerializeAsString();
  ClusterObject obj(&msg);
  // The braced list is built in full before the loop body runs, so all five setters have been
  // called when the first status is checked.
  for (const auto& s : {obj.SetNamespace("x"), obj.SetName("x"), obj.SetGenerateName("x"),
                        obj.SetUID("x"), obj.SetObjectKind({"g", "v", "K"})}) {
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.Is(ErrNotImplemented()));
    EXPECT_EQ(s.message(), "not implemented");
  }
  // Success here does not mean stored: the byte comparison below shows that "42" is still in
  // place.
  EXPECT_TRUE(obj.SetResourceVersion("99").ok());
  EXPECT_EQ(msg.SerializeAsString(), before);
}

TEST(ClusterObjectTest, LabelsAreCopiesAndDeepCopyIsSeparate) {
  Cluster msg;
  msg.mutable_full_name()->set_name("c1");
  ClusterObject obj(&msg);
  platform::kube::StringMap labels = {{"env", "prod"}};
  ASSERT_TRUE(obj.SetLabels(labels).ok());
  ASSERT_TRUE(msg.has_meta()) << "metadata is created for a cluster without one";
  EXPECT_TRUE(msg.meta().uid().empty() && msg.meta().annotations().empty());
  // Altering the caller's map after the call shows that the message holds its own copy.
  labels["env"] = "changed";
  EXPECT_EQ(msg.meta().labels().at("env"), "prod");
  ASSERT_TRUE(obj.SetAnnotations({{"k", "v"}}).ok());

  auto copy = obj.DeepCopyObject();
  auto* view = dynamic_cast<ClusterObject*>(copy.get());
  ASSERT_NE(view, nullptr);
  // Protobuf does not promise an order for map entries in serialized bytes; with one entry in each
  // map the comparison stays stable.
  EXPECT_EQ(view->message()->SerializeAsString(), msg.SerializeAsString());
  ASSERT_TRUE(view->SetLabels({{"env", "dev"}}).ok());
  (*view->AnnotationsMap())["k"] = "w";
  EXPECT_EQ(msg.meta().labels().at("env"), "prod");
  EXPECT_EQ(msg.meta().annotations().at("k"), "v");

  // Setting labels replaces the whole map, so an empty map removes "env".
  ASSERT_TRUE(obj.SetLabels({}).ok());
  EXPECT_TRUE(msg.meta().labels().empty());
}

TEST(ClusterSchemeTest, RegistersOneKind) {
  platform::manager::Scheme scheme;
  EXPECT_EQ(SchemeBuilder().size(), 1u);
  ASSERT_TRUE(AddToScheme(scheme).ok());
  const platform::kube::GroupVersionKind kind{"qalm.user.v1alpha1.cluster", "v1alpha1", "Cluster"};
  EXPECT_EQ(scheme.AllKnownKinds(), std::vector<platform::kube::GroupVersionKind>{kind});
  auto obj = scheme.New(kind);
  auto* view = dynamic_cast<ClusterObject*>(obj.get());
  ASSERT_NE(view, nullptr);
  // An absent message would also give "rid:c:::" below, so this check is what proves that New
  // supplied a message.
  ASSERT_NE(view->message(), nullptr);
  EXPECT_EQ(view->GetNamespace(), "rid:c:::");
}

}  // namespace
}  // namespace api::pkg::proto::user::v1alpha1::cluster
