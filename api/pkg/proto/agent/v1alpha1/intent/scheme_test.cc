/*
 * Checks that the intent and feature packages can register in one scheme, and that the scheme then
 * maps both ways: from a kind to a new object, and from an object back to its kind.
 */
#include "api/pkg/proto/agent/v1alpha1/feature/scheme.h"

#include <gtest/gtest.h>

#include "api/pkg/proto/agent/v1alpha1/feature/object.h"
#include "api/pkg/proto/agent/v1alpha1/intent/object.h"
#include "api/pkg/proto/agent/v1alpha1/intent/scheme.h"

namespace {

namespace intent = api::pkg::proto::agent::v1alpha1::intent;
namespace feature = api::pkg::proto::agent::v1alpha1::feature;

TEST(ResourceSchemeTest, RegistersObjectViewsUnderTheirKinds) {
  platform::manager::Scheme scheme;
  ASSERT_TRUE(intent::AddToScheme(scheme).ok());
  ASSERT_TRUE(feature::AddToScheme(scheme).ok());
  ASSERT_TRUE(intent::AddToScheme(scheme).ok());  // again: harmless

  const platform::kube::GroupVersionKind intent_kind{"qalm.agent.v1alpha1.intent", "v1alpha1",
                                                     "Intent"};
  const platform::kube::GroupVersionKind feature_kind{"qalm.agent.v1alpha1.feature", "v1alpha1",
                                                      "Feature"};
  EXPECT_TRUE(scheme.Recognizes(intent_kind));
  EXPECT_TRUE(scheme.Recognizes(feature_kind));

  // A new object is a view over its own empty message.
  auto obj = scheme.New(intent_kind);
  // New returns a general object, so the cast proves that the concrete view was registered for
  // this kind.
  auto* view = dynamic_cast<intent::IntentObject*>(obj.get());
  ASSERT_NE(view, nullptr);
  ASSERT_NE(view->message(), nullptr);
  EXPECT_EQ(view->GetName(), "");
  // The message is empty but present, so the identifier has its prefix and three empty parts.
  EXPECT_EQ(view->GetNamespace(), "rid:itnt:::");
  EXPECT_NE(dynamic_cast<feature::FeatureObject*>(scheme.New(feature_kind).get()), nullptr);

  // The reverse lookup must give the same group, version and kind that created the object.
  auto kind = scheme.ObjectKind(*view);
  ASSERT_TRUE(kind.ok());
  EXPECT_EQ(*kind, intent_kind);
}

}  // namespace
