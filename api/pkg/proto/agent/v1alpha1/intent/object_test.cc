/*
 * Checks the object views over Intent and Feature messages: which values they read, which setters
 * they refuse, and what they share with the message or copy. A view is built over a pointer, so
 * the tests change the message and look through the view, or the other way round.
 */
#include "api/pkg/proto/agent/v1alpha1/intent/object.h"

#include <gtest/gtest.h>

#include "api/pkg/proto/agent/v1alpha1/feature/object.h"
#include "ref/pkg/v1alpha1/ref.h"

namespace api::pkg::proto::agent::v1alpha1::intent {
namespace {

using api_machinery::pkg::resource::ErrNotImplemented;
namespace feature = api::pkg::proto::agent::v1alpha1::feature;

// Fills every field that the tests read back; the generation is set to 7 so that a view which
// ignores it can be told from one which finds nothing.
Intent MakeIntent() {
  Intent in;
  in.mutable_full_name()->set_org_id("org-a");
  in.mutable_full_name()->set_intent_type("ManagedSecret");
  in.mutable_full_name()->set_name("web");
  in.mutable_meta()->set_uid("u-1");
  in.mutable_meta()->set_resource_version("42");
  in.mutable_meta()->set_generation(7);
  return in;
}

TEST(IntentObjectTest, IdentifierNamespaceAndName) {
  Intent in = MakeIntent();
  IntentObject obj(&in);
  EXPECT_EQ(obj.RID().str(), "rid:itnt:org-a:ManagedSecret:web");
  // The namespace is the whole identifier, not the organisation, while the name is only its last
  // part.
  EXPECT_EQ(obj.GetNamespace(), "rid:itnt:org-a:ManagedSecret:web");
  EXPECT_EQ(obj.GetName(), "web");
  EXPECT_EQ(obj.GetUID(), "u-1");
  EXPECT_EQ(obj.GetResourceVersion(), "42");
  EXPECT_EQ(obj.GetGeneration(), 0) << "the metadata's generation is not consulted";
  EXPECT_EQ(obj.GetGenerateName(), "");
  EXPECT_EQ(obj.GetCreationTimestamp(), "");
  auto gvk = obj.GetObjectKind();
  EXPECT_EQ(gvk.group, "qalm.agent.v1alpha1.intent");
  // IntentTraits states just the group and kind; the version comes from the shared object view.
  EXPECT_EQ(gvk.version, "v1alpha1");
  EXPECT_EQ(gvk.kind, "Intent");
  EXPECT_EQ(SelfReference(&in).rid(), "rid:itnt:org-a:ManagedSecret:web");
  EXPECT_EQ(SelfReference(&in).uid(), "u-1");
}

TEST(IntentObjectTest, AbsentPartsGiveEmptyValues) {
  Intent in;
  IntentObject obj(&in);
  // Empty parts keep their separators: three empty values after "itnt" leave three colons.
  EXPECT_EQ(obj.RID().str(), "rid:itnt:::");
  EXPECT_EQ(obj.GetNamespace(), "rid:itnt:::");
  EXPECT_EQ(obj.GetName(), "");
  EXPECT_EQ(obj.GetUID(), "");
  EXPECT_EQ(obj.GetResourceVersion(), "");
  EXPECT_TRUE(obj.GetLabels().empty());
  EXPECT_EQ(obj.LabelsMap(), nullptr);
  EXPECT_EQ(obj.SelfReference().uid(), "");
  EXPECT_EQ(RID(nullptr).str(), "rid:itnt:::");

  // A view over no message still answers: getters give empty values, a copy is null, and setting
  // labels reports success.
  IntentObject absent(static_cast<Intent*>(nullptr));
  EXPECT_EQ(absent.GetName(), "");
  EXPECT_EQ(absent.DeepCopyObject(), nullptr);
  EXPECT_TRUE(absent.SetLabels({{"a", "b"}}).ok());
}

TEST(IntentObjectTest, RefusedSettersChangeNothing) {
  Intent in = MakeIntent();
  const Intent before = in;
  IntentObject obj(&in);
  std::vector<platform::Status> refused = {obj.SetNamespace("x"), obj.SetName("x"),
                                           obj.SetGenerateName("x"), obj.SetUID("x"),
                                           obj.SetObjectKind({"g", "v", "K"})};
  for (const auto& s : refused) {
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.Is(ErrNotImplemented()));
    EXPECT_EQ(s.message(), "not implemented");
  }
  // This setter differs from the refused ones: it reports success, yet the message keeps "42".
  EXPECT_TRUE(obj.SetResourceVersion("99").ok());
  // Comparing the serialized bytes covers all fields at once, including those no getter shows.
  EXPECT_EQ(in.SerializeAsString(), before.SerializeAsString());
}

TEST(IntentObjectTest, LabelsAreCopiedInAndSharedOut) {
  Intent in;
  IntentObject obj(&in);
  platform::kube::StringMap labels = {{"app", "web"}};
  ASSERT_TRUE(obj.SetLabels(labels).ok());
  ASSERT_TRUE(in.has_meta()) << "metadata is created for a resource without one";
  // Changing the caller's map afterwards must not reach the message, because SetLabels copies it.
  labels["app"] = "changed";
  EXPECT_EQ(in.meta().labels().at("app"), "web");
  (*obj.LabelsMap())["tier"] = "front";
  // LabelsMap, in contrast, points into the message, so a write through it shows up there.
  EXPECT_EQ(in.meta().labels().at("tier"), "front");

  ASSERT_TRUE(obj.SetAnnotations({{"k", "v"}}).ok());
  EXPECT_EQ(obj.GetAnnotations(), (platform::kube::StringMap{{"k", "v"}}));

  Intent bare;
  IntentObject bare_obj(&bare);
  // Even an empty map creates the metadata.
  ASSERT_TRUE(bare_obj.SetLabels({}).ok());
  EXPECT_TRUE(bare.has_meta());
  EXPECT_TRUE(bare.meta().labels().empty());
}

TEST(IntentObjectTest, DeepCopyIsIndependent) {
  Intent in = MakeIntent();
  IntentObject obj(&in);
  auto copy = obj.DeepCopyObject();
  ASSERT_NE(copy, nullptr);
  // Renaming the original after the copy shows that the copy holds its own message.
  in.mutable_full_name()->set_name("other");
  EXPECT_EQ(copy->GetName(), "web");
  // The key is the identifier, a slash and the UID.
  EXPECT_EQ(ref::pkg::v1alpha1::ObjectReferenceKeyFunc(*copy).value(),
            "rid:itnt:org-a:ManagedSecret:web/u-1");
}

TEST(FeatureObjectTest, Identifier) {
  feature::Feature f;
  // A Feature has a single name part, so an empty one leaves one trailing colon.
  EXPECT_EQ(feature::RID(&f).str(), "rid:f:");
  f.mutable_full_name()->set_name("x");
  feature::FeatureObject obj(&f);
  EXPECT_EQ(obj.RID().str(), "rid:f:x");
  EXPECT_EQ(obj.GetName(), "x");
  EXPECT_EQ(obj.GetObjectKind().group, "qalm.agent.v1alpha1.feature");
  EXPECT_EQ(obj.GetObjectKind().kind, "Feature");
}

}  // namespace
}  // namespace api::pkg::proto::agent::v1alpha1::intent
