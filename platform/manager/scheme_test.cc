/*
 * Tests the scheme with two small typed records, a Widget and its list, whose JSON functions are
 * defined here. The cases cover registration and lookup, a trip from JSON to a typed object and
 * back, and the two ways a type can get its kind. The last case holds the same object against two
 * schemes to show that the answer depends on how the type was registered.
 */
#include "platform/manager/scheme.h"

#include <gtest/gtest.h>

#include "platform/manager/convert.h"
#include "platform/manager/typed_object.h"

namespace platform::manager {
namespace {

struct Widget : TypedObject<Widget> {
  ObjectMeta metadata;
  int size = 0;
};
void to_json(Json& j, const Widget& w) {
  j = {{"metadata", w.metadata}};
  // A zero size leaves out "spec" altogether, and from_json reads a missing spec back as zero.
  if (w.size) j["spec"] = {{"size", w.size}};
}
void from_json(const Json& j, Widget& w) {
  w.metadata = j.value("metadata", Json::object()).get<ObjectMeta>();
  w.size = j.value("spec", Json::object()).value("size", 0);
}
struct WidgetList : TypedObject<WidgetList> {
  ObjectMeta metadata;
};
void to_json(Json& j, const WidgetList& w) { j = {{"metadata", w.metadata}}; }
void from_json(const Json& j, WidgetList& w) {
  w.metadata = j.value("metadata", Json::object()).get<ObjectMeta>();
}

const kube::GroupVersion kGV{"toys.example", "v1"};

TEST(SchemeTest, RegistersPairsAndKnowsTypedKinds) {
  Scheme s;
  ASSERT_TRUE((s.AddKnownTypePair<Widget, WidgetList>(kGV, "Widget")).ok());
  ASSERT_TRUE((s.AddKnownTypePair<Widget, WidgetList>(kGV, "Widget")).ok()) << "idempotent";
  s.AddMetaKinds(kGV);
  EXPECT_TRUE(s.Recognizes({"toys.example", "v1", "WidgetList"}));
  EXPECT_TRUE(s.IsListKind({"toys.example", "v1", "WidgetList"}));
  EXPECT_FALSE(s.IsListKind({"toys.example", "v1", "Widget"}));
  EXPECT_TRUE(s.Recognizes({"toys.example", "v1", "WatchEvent"}));
  Widget w;
  auto k = s.ObjectKind(w);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->kind, "Widget");
  // The kind "Widget" already belongs to the Widget type, so a different type under it must be
  // refused.
  EXPECT_FALSE(s.AddKnownType<WidgetList>({"toys.example", "v1", "Widget"}).ok());
  auto made = s.New({"toys.example", "v1", "Widget"});
  EXPECT_NE(dynamic_cast<Widget*>(made.get()), nullptr);
  EXPECT_EQ(made->GetObjectKind().kind, "Widget");
  auto other = s.New({"x", "v1", "Unknown"});
  EXPECT_NE(dynamic_cast<kube::Unstructured*>(other.get()), nullptr);
}

TEST(SchemeTest, TypedObjectsRoundTripAndKeepUnknownMetadata) {
  Scheme s;
  ASSERT_TRUE((s.AddKnownTypePair<Widget, WidgetList>(kGV, "Widget")).ok());
  // ObjectMeta is expected to carry "selfLink" through, which the comparison with `in` at the end
  // checks.
  Json in = {{"apiVersion", "toys.example/v1"},
             {"kind", "Widget"},
             {"metadata",
              {{"name", "w"}, {"namespace", "n"}, {"labels", {{"a", "b"}}}, {"selfLink", "/x"}}},
             {"spec", {{"size", 3}}}};
  Widget w;
  ASSERT_TRUE(FromJSON(in, &w).ok());
  EXPECT_EQ(w.GetName(), "w");
  EXPECT_EQ(w.size, 3);
  auto copy = w.DeepCopyObject();
  // Changing the original after the copy shows that the two share no name.
  ASSERT_TRUE(w.SetName("changed").ok());
  EXPECT_EQ(copy->GetName(), "w");
  auto out = ToJSON(*copy, &s);
  ASSERT_TRUE(out.ok());
  // Widget's to_json writes neither apiVersion nor kind, so equality also shows that ToJSON
  // supplies them.
  EXPECT_EQ(*out, in);
  Widget bad;
  EXPECT_FALSE(FromJSON(Json::array(), &bad).ok());
}

// A type registered for many kinds reports the kind each object states, and
// only one it is registered as; a type of one kind reports that kind
// whatever the object states.
TEST(SchemeTest, ATypeOfManyKindsTakesItsKindFromTheObject) {
  Scheme s;
  for (const char* kind : {"Widget", "Gizmo"}) {
    // Two rounds register four kinds on two types: Widget and Gizmo on Widget, WidgetList and
    // GizmoList on WidgetList.
    ASSERT_TRUE((s.AddKnownTypePair<Widget, WidgetList>(kGV, kind, KindFrom::kObject)).ok());
  }
  for (const char* kind : {"Widget", "Gizmo", "GizmoList"}) {
    SCOPED_TRACE(kind);
    auto made = s.New({"toys.example", "v1", kind});
    auto k = s.ObjectKind(*made);
    ASSERT_TRUE(k.ok()) << k.status().message();
    EXPECT_EQ(k->kind, kind);
  }
  // No kind was set on this object, and its type has two to choose from.
  Widget unset;
  EXPECT_FALSE(s.ObjectKind(unset).ok());
  Widget foreign;
  // GizmoList is registered, but for WidgetList, so the type check in ObjectKind fails.
  ASSERT_TRUE(foreign.SetObjectKind({"toys.example", "v1", "GizmoList"}).ok());
  EXPECT_FALSE(s.ObjectKind(foreign).ok()) << "a list kind is not the item type's";

  Scheme one;
  ASSERT_TRUE((one.AddKnownTypePair<Widget, WidgetList>(kGV, "Widget")).ok());
  // Here Widget has one fixed kind, so the GizmoList stated by the object is ignored.
  auto k = one.ObjectKind(foreign);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->kind, "Widget");
}

}  // namespace
}  // namespace platform::manager
