#include "agent/pkg/intent-agent/kind/keeper.h"

#include <gtest/gtest.h>

#include "platform/kube/unstructured.h"

namespace agent::pkg::intent_agent::kind {
namespace {

using platform::kube::GroupVersionKind;
using platform::kube::Json;
using platform::kube::Unstructured;
using platform::manager::GenericEvent;

Unstructured CRD(const std::string& name, const std::string& group, const std::string& kind,
                 std::vector<std::string> versions) {
  Json vs = Json::array();
  for (const auto& v : versions) vs.push_back({{"name", v}, {"served", true}});
  return Unstructured(
      Json{{"apiVersion", "apiextensions.k8s.io/v1"},
           {"kind", "CustomResourceDefinition"},
           {"metadata", {{"name", name}}},
           {"spec", {{"group", group}, {"names", {{"kind", kind}}}, {"versions", vs}}}});
}

Unstructured Applied(const GroupVersionKind& gvk) {
  Unstructured u;
  u.SetGroupVersionKind(gvk);
  (void)u.SetName("x");
  return u;
}

TEST(KeeperTest, RecordsKindsOfCRDAndForgetsThemOnRemove) {
  auto k = NewKeeper();
  Unstructured crd = CRD("ws.g.example", "g.example", "W", {"v1", "v2"});
  ASSERT_TRUE(k->Add(&crd).ok());
  std::vector<GroupVersionKind> want{{"g.example", "v1", "W"}, {"g.example", "v2", "W"}};
  EXPECT_EQ(k->CrdKinds("ws.g.example"), want);
  EXPECT_EQ(k->CrdName({"g.example", "v2", "W"}), "ws.g.example");
  Unstructured obj = Applied({"g.example", "v2", "W"});
  ASSERT_TRUE(k->Add(&obj).ok());
  EXPECT_EQ(k->IntentKinds().size(), 1u);

  ASSERT_TRUE(k->Remove(CRDNamed("ws.g.example").get()).ok());
  EXPECT_EQ(k->CrdName({"g.example", "v2", "W"}), "");
  EXPECT_TRUE(k->IntentKinds().empty());
  EXPECT_TRUE(k->CrdKinds("ws.g.example").empty());
}

TEST(KeeperTest, ErrorsLeaveTheMapsAlone) {
  auto k = NewKeeper();
  Unstructured no_versions = CRD("ws.g.example", "g.example", "W", {});
  EXPECT_EQ(k->Add(&no_versions).message(), "missing versions entry");
  EXPECT_TRUE(k->CrdKinds("ws.g.example").empty());
  Unstructured no_kind;
  EXPECT_EQ(k->Add(&no_kind).message().rfind("unsupported type ", 0), 0u);
  EXPECT_EQ(k->Remove(&no_kind).message().rfind("unsupported type ", 0), 0u);
  EXPECT_EQ(k->Add(nullptr).message(), "unsupported type <nil>");
  EXPECT_TRUE(k->IntentKinds().empty());
}

TEST(KeeperTest, NotifiesOnceForANewAppliedKindWithAKnownCRD) {
  auto k = NewKeeper();
  Unstructured before = Applied({"g.example", "v1", "Early"});
  ASSERT_TRUE(k->Add(&before).ok());  // no CRD yet: recorded, nothing sent
  Unstructured early_crd = CRD("earlies.g.example", "g.example", "Early", {"v1"});
  ASSERT_TRUE(k->Add(&early_crd).ok());
  EXPECT_EQ(k->CrdEvents()->size(), 0u);

  Unstructured crd = CRD("ws.g.example", "g.example", "W", {"v1"});
  ASSERT_TRUE(k->Add(&crd).ok());
  Unstructured obj = Applied({"g.example", "v1", "W"});
  ASSERT_TRUE(k->Add(&obj).ok());
  ASSERT_TRUE(k->Add(&obj).ok());
  ASSERT_EQ(k->CrdEvents()->size(), 1u);
  auto ev = k->CrdEvents()->TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->object->GetName(), "ws.g.example");
  EXPECT_EQ(ev->object->GetObjectKind(), CRDGVK);
}

TEST(KeeperTest, TwentyOneNotificationsWithoutReceiverNeverBlockAndArriveInOrder) {
  auto events = std::make_shared<platform::Channel<GenericEvent>>(kCrdEventsCapacity);
  auto k = NewKeeper(events);
  auto* impl = static_cast<internal_kind::KeeperImpl*>(k.get());
  for (int i = 0; i < 22; ++i) {
    std::string kind = "K" + std::to_string(i);
    Unstructured crd = CRD("c" + std::to_string(i), "g.example", kind, {"v1"});
    ASSERT_TRUE(k->Add(&crd).ok());
    Unstructured obj = Applied({"g.example", "v1", kind});
    ASSERT_TRUE(k->Add(&obj).ok());  // returns although the channel is full
  }
  EXPECT_EQ(events->size(), kCrdEventsCapacity);
  EXPECT_EQ(impl->Pending(), 2u);
  for (int i = 0; i < 22; ++i) {
    auto [ctx, cancel] =
        platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(5));
    auto ev = events->Receive(ctx);
    ASSERT_TRUE(ev.has_value()) << i;
    EXPECT_EQ(ev->object->GetName(), "c" + std::to_string(i));
  }
}

TEST(KeeperTest, DestroyedWithNotificationsWaitingEndsItsSender) {
  auto events = std::make_shared<platform::Channel<GenericEvent>>(1);
  auto k = NewKeeper(events);
  for (int i = 0; i < 3; ++i) {
    Unstructured crd = CRD("c" + std::to_string(i), "g", "K" + std::to_string(i), {"v1"});
    ASSERT_TRUE(k->Add(&crd).ok());
    Unstructured obj = Applied({"g", "v1", "K" + std::to_string(i)});
    ASSERT_TRUE(k->Add(&obj).ok());
  }
  k.reset();  // joins the sender; the test would hang otherwise
  EXPECT_EQ(events->size(), 1u);
}

}  // namespace
}  // namespace agent::pkg::intent_agent::kind
