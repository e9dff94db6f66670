/*
 * Tests the object view of a Namespace message and the registration of its kind. The first test
 * fills a message, reads it through the view and checks that the view's setters refuse. The second
 * reads through a view of a bare message and of a null one, then adds the kind to a scheme and
 * creates an object from it.
 */
#include "api/pkg/proto/user/v1alpha1/cluster/namespace/object.h"

#include <gtest/gtest.h>

#include "api/pkg/proto/user/v1alpha1/cluster/namespace/scheme.h"

namespace api::pkg::proto::user::v1alpha1::cluster::namespace_ {
namespace {

using api_machinery::pkg::resource::ErrNotImplemented;

TEST(NamespaceObjectTest, IdentifierNameAndMetadata) {
  Namespace ns;
  auto* n = ns.mutable_full_name();
  n->set_org_id("acme");
  n->set_vorthal_namespace("dev");
  n->set_cluster_name("east");
  n->set_name("web");
  ns.mutable_meta()->set_uid("u1");
  ns.mutable_meta()->set_resource_version("7");
  NamespaceObject obj(&ns);
  EXPECT_EQ(obj.RID().str(), "rid:ns:acme:dev:east:web");
  EXPECT_EQ(obj.GetNamespace(), "rid:ns:acme:dev:east:web");
  EXPECT_EQ(obj.GetName(), "web") << "the name, never the identifier";
  EXPECT_EQ(obj.GetUID(), "u1");
  EXPECT_EQ(obj.GetResourceVersion(), "7");
  EXPECT_EQ(obj.SelfReference().rid(), "rid:ns:acme:dev:east:web");
  EXPECT_EQ(obj.SelfReference().uid(), "u1");
  EXPECT_EQ(obj.GetObjectKind(),
            (platform::kube::GroupVersionKind{"qalm.user.v1alpha1.cluster.namespace", "v1alpha1",
                                              "Namespace"}));
  // The view reads the message at each call, so this later change shows in the identifier. The
  // extra colon makes five parts out of four, so an identifier cannot always be split back into
  // its fields.
  n->set_cluster_name("a:b");  // copied unescaped
  EXPECT_EQ(obj.RID().str(), "rid:ns:acme:dev:a:b:web");

  // Each setter reports that it is not implemented; the name read after the loop shows that
  // SetName left the message alone.
  for (const auto& s : {obj.SetNamespace("x"), obj.SetName("x"), obj.SetGenerateName("x"),
                        obj.SetUID("x"), obj.SetObjectKind({"g", "v", "K"})}) {
    EXPECT_TRUE(s.Is(ErrNotImplemented()));
  }
  EXPECT_EQ(obj.GetName(), "web");
}

TEST(NamespaceObjectTest, AbsentPartsAndScheme) {
  Namespace bare;
  NamespaceObject obj(&bare);
  // The cast selects the message pointer type for the null argument.
  NamespaceObject absent(static_cast<Namespace*>(nullptr));
  for (const NamespaceObject* o : {&obj, &absent}) {
    EXPECT_EQ(o->RID().str(), "rid:ns::::");
    EXPECT_EQ(o->GetName(), "");
    EXPECT_EQ(o->SelfReference().uid(), "");
    EXPECT_EQ(o->GetNamespace(), o->RID().str());
  }

  platform::manager::Scheme scheme;
  EXPECT_EQ(SchemeBuilder().size(), 1u);
  ASSERT_TRUE(AddToScheme(scheme).ok());
  const platform::kube::GroupVersionKind kind{"qalm.user.v1alpha1.cluster.namespace", "v1alpha1",
                                              "Namespace"};
  EXPECT_EQ(scheme.AllKnownKinds(), std::vector<platform::kube::GroupVersionKind>{kind});
  EXPECT_NE(dynamic_cast<NamespaceObject*>(scheme.New(kind).get()), nullptr);
}

}  // namespace
}  // namespace api::pkg::proto::user::v1alpha1::cluster::namespace_
