/*
 * Runs the IntentID index on an informer cache fed by a fake API client, then checks the mapping
 * to requests on plain objects. The first test takes one informer through its life: synced without
 * the index, indexed by the first read, removed, and made anew by the next read. Its expectations
 * depend on that order. The second is a table of present, empty and absent IDs, with and without a
 * fallback.
 */
#include "agent/pkg/intent-agent/common/intent_index.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/context/testing/eventually.h"
#include "platform/context/testing/running.h"
#include "platform/kube/testing/fake_client.h"
#include "platform/kube/testing/objects.h"

namespace agent::pkg::intent_agent::common {
namespace {

using platform::Context;
namespace kube = platform::kube;
namespace manager = platform::manager;

const kube::GroupVersionKind kWidget{"intents.qalm.example", "v1alpha1", "Widget"};
const kube::GroupVersionResource kWidgets{"intents.qalm.example", "v1alpha1", "widgets"};

kube::Unstructured Widget(const std::string& ns, const std::string& name, const std::string& id) {
  auto w = kube::testing::MakeObject("intents.qalm.example/v1alpha1", "Widget", ns, name);
  // An empty id leaves the object without the annotation, rather than with an empty one.
  if (!id.empty()) (void)w.SetAnnotations({{kIntentIDAnnotation, id}});
  return w;
}

// An informer made before anyone asked for the index, or made anew after
// its kind was dropped, is indexed on the first read and then read by it.
TEST(IntentIndexTest, ReadsByIntentIDIndexingAnInformerThatLacksIt) {
  auto api = std::make_shared<kube::testing::FakeClient>();
  api->Serve(kWidgets, "Widget", true);
  auto mapper = std::make_shared<kube::StaticRESTMapper>();
  mapper->Add(kWidget, "widgets", true);
  auto cache = std::make_shared<manager::InformerCache>(
      api, mapper, std::make_shared<manager::Scheme>(), platform::log_::KVLogger());
  // Seeded out of key order, so that the sorted results below prove the ordering. The ID "x/y"
  // starts with "x", so a match by prefix would show up when "x" is read.
  api->Seed(kWidgets, Widget("b", "one", "x"));
  api->Seed(kWidgets, Widget("a", "two", "x"));
  api->Seed(kWidgets, Widget("a", "three", "x/y"));
  api->Seed(kWidgets, Widget("a", "empty", ""));
  api->Seed(kWidgets, Widget("a", "plain", ""));
  platform::testing::Running running([&](const Context& c) { return cache->Start(c); });
  const Context& ctx = running.ctx();
  // Makes the informer without the index, so the first read below has to go through the indexing
  // path.
  ASSERT_TRUE(cache->KubeInformer(ctx, kWidget).ok());
  ASSERT_TRUE(platform::testing::Eventually([&] { return cache->WaitForCacheSync(ctx); }));

  const auto names = [&](const std::optional<std::string>& id) {
    std::vector<std::string> out;
    auto got = ListByIntentID(ctx, *cache, kWidget, id);
    // An error becomes a list of one text, so that a failed comparison prints its message.
    if (!got.ok()) return std::vector<std::string>{"error: " + got.status().message()};
    for (const auto& o : *got) out.push_back(o.GetNamespace() + "/" + o.GetName());
    return out;
  };
  EXPECT_EQ(names("x"), (std::vector<std::string>{"a/two", "b/one"}));
  // Indexed now: a second registration is refused, reads go on.
  EXPECT_FALSE(IndexByIntentID(ctx, *cache, kWidget).ok());
  EXPECT_EQ(names("x/y"), std::vector<std::string>{"a/three"});
  // An ID nobody carries is an empty list, not an error.
  EXPECT_EQ(names("nobody"), std::vector<std::string>{});
  EXPECT_EQ(names(std::nullopt), (std::vector<std::string>{"a/three", "a/two", "b/one"}));

  // The index goes with the informer, so the next read has to bring back both.
  ASSERT_TRUE(cache->RemoveInformer(ctx, kWidget).ok());
  EXPECT_EQ(names("x"), (std::vector<std::string>{"a/two", "b/one"})) << "made anew";
}

// Changes of objects reach the reconcile of their intent; those without an
// IntentID reach the fallback request, or nothing.
TEST(IntentIndexTest, RequestsByIntentID) {
  struct Case {
    std::string name;
    std::optional<std::string> id;  // nullopt: no IntentID annotation
    std::optional<std::string> missing;
    std::vector<manager::Request> want;
  };
  const std::vector<Case> cases = {
      {"named, with fallback", "i9", "unknown", {{"", "i9"}}},
      {"named, without fallback", "i9", std::nullopt, {{"", "i9"}}},
      {"empty, with fallback", "", "unknown", {{"", "unknown"}}},
      {"empty, without fallback", "", std::nullopt, {}},
      {"absent, with fallback", std::nullopt, "unknown", {{"", "unknown"}}},
      {"absent, without fallback", std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto obj = kube::testing::MakeObject("intents.qalm.example/v1alpha1", "Widget", "ns", "w");
    // Unlike Widget above, this writes the annotation even for an empty ID, which keeps the empty
    // and absent cases apart.
    if (c.id) (void)obj.SetAnnotations({{kIntentIDAnnotation, *c.id}});
    // The object lives in namespace "ns", yet the wanted requests have none: they name the intent,
    // not the object.
    EXPECT_EQ(RequestsByIntentID(c.missing)(Context::Background(), obj), c.want);
  }
}

}  // namespace
}  // namespace agent::pkg::intent_agent::common
