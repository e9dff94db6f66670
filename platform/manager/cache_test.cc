/*
 * Checks the informer-backed cache, and the informers beneath it, against a fake API server. Most
 * tests seed or change objects on the server side, start the cache through the shared fixture and
 * compare what reads and handlers then see. Changes arrive on other threads, so the tests poll
 * with Eventually before asserting, and handlers record under a mutex or in atomics. Tests that
 * need a special client or logger build their own cache or informer and cancel it themselves or
 * through a helper.
 */
#include "platform/manager/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/context/testing/eventually.h"
#include "platform/context/testing/running.h"
#include "platform/kube/errors.h"
#include "platform/kube/testing/fake_client.h"
#include "platform/kube/testing/objects.h"
#include "platform/log/testing/kv_capture.h"
#include "platform/manager/client.h"
#include "platform/manager/create_or_update.h"
#include "platform/manager/testing/configmap_cache.h"

namespace platform::manager {
namespace {

using kube::testing::MakeObject;
using platform::testing::Consistently;
using platform::testing::Eventually;

using testing::kCM;
using testing::kCMs;

// Indexes an object by the value of its label `key` (none without it).
IndexFunc ByLabel(const std::string& key) {
  // The key is captured by value because the index keeps the function long after this call
  // returns. An empty result files the object under no value, so even a lookup of any value passes
  // it over.
  return [key](const kube::Unstructured& u) {
    auto l = u.GetLabels();
    return l.count(key) ? std::vector<std::string>{l[key]} : std::vector<std::string>{};
  };
}

// An empty argument leaves that restriction out.
ListOptions Opts(const std::string& ns, const std::string& labels, const std::string& fields) {
  ListOptions o;
  o.namespace_ = ns;
  o.label_selector = labels;
  o.field_selector = fields;
  return o;
}

class CacheTest : public testing::ConfigMapCacheTest {
 protected:
  kube::Unstructured CM(const std::string& ns, const std::string& name,
                        const kube::StringMap& labels = {}) {
    return MakeObject("v1", "ConfigMap", ns, name, labels);
  }
};

// The cache is never started here, so the read has to fail at once instead of waiting for a sync.
TEST_F(CacheTest, ReadsBeforeStartFail) {
  kube::Unstructured u = CM("ns", "a");
  EXPECT_EQ(cache_->Get(ctx_, {"ns", "a"}, &u), CacheNotStarted());
}

TEST_F(CacheTest, ListsByLabelFieldAndNamespaceAndHandsOutCopies) {
  api_->Seed(kCMs, CM("a", "one", {{"app", "x"}}));
  api_->Seed(kCMs, CM("a", "two", {{"app", "y"}}));
  api_->Seed(kCMs, CM("b", "three", {{"app", "x"}}));
  StartCache();

  // Without a namespace the label matches in both: "one" in a and "three" in b.
  auto xs = cache_->List(ctx_, kCM, Opts("", "app=x", ""));
  ASSERT_TRUE(xs.ok()) << xs.status().message();
  EXPECT_EQ(xs->size(), 2u);
  // The comma inside the parentheses belongs to the value set and does not separate two
  // requirements. Both labels match, so it is the namespace that leaves "three" out.
  auto in_a = cache_->List(ctx_, kCM, Opts("a", "app in (x,y)", ""));
  ASSERT_TRUE(in_a.ok());
  EXPECT_EQ(in_a->size(), 2u);
  // No index covers metadata.name here, so this term is checked on the copied objects.
  auto by_name = cache_->List(ctx_, kCM, Opts("", "", "metadata.name=three"));
  ASSERT_TRUE(by_name.ok());
  ASSERT_EQ(by_name->size(), 1u);
  EXPECT_EQ((*by_name)[0].GetNamespace(), "b");
  // A field term holds just a path and a value, so an inequality must be an error and not be
  // silently ignored.
  EXPECT_FALSE(cache_->List(ctx_, kCM, Opts("", "", "metadata.name!=x")).ok());

  kube::Unstructured got = CM("a", "one");
  ASSERT_TRUE(cache_->Get(ctx_, {"a", "one"}, &got).ok());
  // Changes the object that was read; the second read below shows whether the stored one changed
  // with it.
  ASSERT_TRUE(got.SetLabels({{"app", "changed"}}).ok());
  kube::Unstructured again = CM("a", "one");
  ASSERT_TRUE(cache_->Get(ctx_, {"a", "one"}, &again).ok());
  EXPECT_EQ(again.GetLabels().at("app"), "x") << "a read must not share the cached object";

  kube::Unstructured missing = CM("a", "nope");
  EXPECT_TRUE(kube::IsNotFound(cache_->Get(ctx_, {"a", "nope"}, &missing)));
}

// Records the page size of each item-by-item listing.
class ListRecordingClient : public kube::testing::FakeClient {
 public:
  Result<std::string> ListItems(const Context& ctx, const kube::GroupVersionResource& gvr,
                                const std::string& ns, const kube::ListOptions& opts,
                                const kube::ItemFunc& item) override {
    {
      // Informer loops run on pool threads, so the record is locked against other listings and
      // against limits().
      std::lock_guard<std::mutex> l(mu_);
      limits_.push_back(gvr.resource + "=" + std::to_string(opts.limit));
    }
    return FakeClient::ListItems(ctx, gvr, ns, opts, item);
  }
  std::vector<std::string> limits() const {
    std::lock_guard<std::mutex> l(mu_);
    return limits_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> limits_;
};

// The informers list item by item, never holding a page whole, and Secrets
// (up to 1 MiB each) in small pages.
TEST(InformerListingTest, ItemByItemAndSecretsInSmallPages) {
  const kube::GroupVersionKind secret{"", "v1", "Secret"};
  auto api = std::make_shared<ListRecordingClient>();
  api->Serve(kCMs, "ConfigMap", true);
  api->Serve({"", "v1", "secrets"}, "Secret", true);
  api->Seed({"", "v1", "secrets"}, MakeObject("v1", "Secret", "a", "s"));
  auto mapper = std::make_shared<kube::StaticRESTMapper>();
  mapper->Add(kCM, "configmaps", true);
  mapper->Add(secret, "secrets", true);
  auto cache =
      std::make_shared<InformerCache>(api, mapper, std::make_shared<Scheme>(), log_::KVLogger());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, ctx = ctx] { (void)cache->Start(ctx); });
  // WaitForCacheSync is false until the new thread has entered Start, hence the polling. No
  // informer exists yet, so it turns true as soon as the cache runs.
  ASSERT_TRUE(Eventually([&, &ctx = ctx] { return cache->WaitForCacheSync(ctx); }));
  kube::Unstructured s = MakeObject("v1", "Secret", "a", "s");
  // This read creates the Secret informer, and the next one the ConfigMap informer; each waits for
  // its own first listing.
  EXPECT_TRUE(cache->Get(ctx, {"a", "s"}, &s).ok());
  kube::Unstructured cm = MakeObject("v1", "ConfigMap", "a", "c");
  // Nothing of this kind was seeded, yet its listing still happens and is recorded.
  EXPECT_TRUE(kube::IsNotFound(cache->Get(ctx, {"a", "c"}, &cm)));
  auto limits = api->limits();
  // Sorting keeps the check independent of which kind was listed first.
  std::sort(limits.begin(), limits.end());
  // One entry per kind also shows that neither was listed a second time.
  EXPECT_EQ(limits, (std::vector<std::string>{"configmaps=500", "secrets=50"}));
  // Start returns only after its context ends, so the cancel has to come before the join.
  cancel();
  t.join();
}

TEST_F(CacheTest, FollowsChangesAndDropsManagedFields) {
  StartCache();
  auto inf = cache_->KubeInformer(ctx_, kCM);
  ASSERT_TRUE(inf.ok());
  // Once the informer has synced, the object created below reaches it as a watch event and not
  // through the first listing.
  ASSERT_TRUE((*inf)->WaitForSync(ctx_));
  auto obj = CM("a", "m");
  obj.SetNested({"metadata", "managedFields"}, kube::Json::array({{{"manager", "x"}}}));
  ASSERT_TRUE(api_->Create(ctx_, kCMs, "a", obj).ok());
  // GetByKey gives null for an unknown key, so this waits for the arrival, and the last check of
  // the test for the removal.
  ASSERT_TRUE(Eventually([&] { return (*inf)->GetByKey("a/m") != nullptr; }));
  EXPECT_EQ((*inf)->GetByKey("a/m")->Field({"metadata", "managedFields"}), nullptr);
  ASSERT_TRUE(api_->Delete(ctx_, kCMs, "a", "m").ok());
  EXPECT_TRUE(Eventually([&] { return (*inf)->GetByKey("a/m") == nullptr; }));
}

// A kind told to be trimmed is kept and handed out trimmed, whether it came
// by the listing, as a new object or as a change; other kinds are whole.
TEST_F(CacheTest, TrimsTheObjectsOfTheKindsItIsToldTo) {
  const kube::GroupVersionResource secrets{"", "v1", "secrets"};
  const kube::GroupVersionKind secret{"", "v1", "Secret"};
  api_->Serve(secrets, "Secret", true);
  mapper_->Add(secret, "secrets", true);
  // Trims are fixed at construction, so the fixture's cache is replaced before it starts.
  cache_ = std::make_shared<InformerCache>(
      api_, mapper_, scheme_, log_::KVLogger(),
      std::map<kube::GroupVersionKind, TrimFunc>{
          {kCM, [](kube::Unstructured& u) { u.RemoveNested({"data"}); }}});
  // Both kinds are given data, so its absence from ConfigMaps can only come from the trim.
  auto with_data = [](kube::Unstructured u) {
    u.SetNested({"data"}, kube::Json{{"k", "v"}});
    return u;
  };
  api_->Seed(kCMs, with_data(CM("a", "listed")));
  api_->Seed(secrets, with_data(MakeObject("v1", "Secret", "a", "s")));
  StartCache();
  auto inf = cache_->KubeInformer(ctx_, kCM);
  ASSERT_TRUE(inf.ok());
  ASSERT_TRUE((*inf)->WaitForSync(ctx_));
  // Handlers run on the cache's threads while the test reads `told`.
  std::mutex mu;
  std::vector<std::string> told;  // "key: has data", each object a handler got
  auto note = [&](const std::string& how, const SharedObject& o) {
    std::lock_guard<std::mutex> l(mu);
    const auto* u = dynamic_cast<const kube::Unstructured*>(o.get());
    told.push_back(how + " " + o->GetName() + (u && u->Field({"data"}) ? " with data" : ""));
  };
  kube::ResourceEventHandlerFuncs h;
  h.on_add = [&](const SharedObject& o) { note("add", o); };
  // The handler is added after the sync and is still told of "listed", as an add. That makes three
  // notifications with the create and the update below.
  h.on_update = [&](const SharedObject&, const SharedObject& n) { note("update", n); };
  (*inf)->AddEventHandler(h);

  ASSERT_TRUE(api_->Create(ctx_, kCMs, "a", with_data(CM("a", "watched"))).ok());
  // Read from the API itself, so it still has its data and the update reaches the informer
  // untrimmed.
  auto listed = api_->Get(ctx_, kCMs, "a", "listed");
  ASSERT_TRUE(listed.ok());
  ASSERT_TRUE(listed->SetLabels({{"changed", "yes"}}).ok());
  ASSERT_TRUE(api_->Update(ctx_, kCMs, "a", *listed).ok());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return told.size() == 3;
  }));
  {
    std::lock_guard<std::mutex> l(mu);
    // An object that still had its data would show here as, for example, "add watched with data".
    EXPECT_EQ(told, (std::vector<std::string>{"add listed", "add watched", "update listed"}));
  }
  auto all = cache_->List(ctx_, kCM, Opts("a", "", ""));
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  for (const auto& u : *all) EXPECT_EQ(u.Field({"data"}), nullptr) << u.GetName();
  // The first element is a/listed, whose key sorts before a/watched; its new label came with the
  // update.
  EXPECT_EQ((*all)[0].GetLabels()["changed"], "yes") << "the rest is kept";
  kube::Unstructured s;
  // Get takes the kind from the object it fills, so an empty one needs it set first.
  s.SetGroupVersionKind(secret);
  ASSERT_TRUE(cache_->Get(ctx_, {"a", "s"}, &s).ok());
  EXPECT_NE(s.Field({"data"}), nullptr) << "another kind is kept whole";
}

TEST_F(CacheTest, FieldIndexNarrowsListing) {
  api_->Seed(kCMs, CM("a", "one", {{"owner", "p"}}));
  api_->Seed(kCMs, CM("a", "two", {{"owner", "q"}}));
  // The objects have no field called "owner"; the value is computed from a label. A match below
  // can therefore only come from the index.
  ASSERT_TRUE(cache_->IndexField(ctx_, kCM, "owner", ByLabel("owner")).ok());
  StartCache();
  auto got = cache_->List(ctx_, kCM, Opts("", "", "owner=q"));
  ASSERT_TRUE(got.ok()) << got.status().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].GetName(), "two");
}

// Index values are computed when an object goes in, so they must follow its
// changes and its deletion, and an index added late must cover what is there.
TEST_F(CacheTest, IndexesFollowChangesAndCombineWithOtherTerms) {
  api_->Seed(kCMs, CM("a", "one", {{"owner", "p"}, {"tier", "web"}}));
  api_->Seed(kCMs, CM("a", "two", {{"owner", "q"}, {"tier", "web"}}));
  api_->Seed(kCMs, CM("b", "three", {{"owner", "p"}, {"tier", "db"}}));
  ASSERT_TRUE(cache_->IndexField(ctx_, kCM, "owner", ByLabel("owner")).ok());
  StartCache();
  auto inf = cache_->KubeInformer(ctx_, kCM);
  ASSERT_TRUE(inf.ok());
  // Added after the first listing: it indexes the objects already there.
  ASSERT_TRUE(cache_->IndexField(ctx_, kCM, "tier", ByLabel("tier")).ok());

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> updates;  // old owner, new owner
  kube::ResourceEventHandlerFuncs h;
  h.on_update = [&](const SharedObject& o, const SharedObject& n) {
    std::lock_guard<std::mutex> l(mu);
    // Keeps the owner of both versions, to show that the handler gets the old object as it was
    // before the change.
    updates.emplace_back(o->GetLabels()["owner"], n->GetLabels()["owner"]);
  };
  (*inf)->AddEventHandler(h);

  // "one" moves from owner p to q; "three" goes.
  auto one = api_->Get(ctx_, kCMs, "a", "one");
  ASSERT_TRUE(one.ok());
  ASSERT_TRUE(one->SetLabels({{"owner", "q"}, {"tier", "web"}}).ok());
  ASSERT_TRUE(api_->Update(ctx_, kCMs, "a", *one).ok());
  ASSERT_TRUE(api_->Delete(ctx_, kCMs, "b", "three").ok());
  ASSERT_TRUE(Eventually([&] {
    auto all = cache_->List(ctx_, kCM, Opts("", "", ""));
    // Two conditions cover both changes: two objects remain once "three" is gone, and q has two
    // keys once "one" has moved there.
    return all.ok() && all->size() == 2 && (*inf)->KeysByIndex("field:owner", "q")->size() == 2;
  }));
  {
    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0], std::make_pair(std::string("p"), std::string("q")));
  }

  struct Case {
    std::string ns, labels, fields;
    std::vector<std::string> want;
  };
  // Expected from the state after the changes: owner p is empty, since "one" moved to q and
  // "three" is gone. For "owner=q,tier=db" the keys {a/one, a/two} meet an empty set. In the row
  // with metadata.name=two, the index narrows to two keys, then label and name are checked on the
  // copies and leave "two".
  const std::vector<Case> cases = {
      {"", "", "owner=p", {}},
      {"", "", "owner=q", {"one", "two"}},
      {"", "", "owner=q,tier=web", {"one", "two"}},
      {"", "", "owner=q,tier=db", {}},
      {"a", "", "tier=web", {"one", "two"}},
      {"b", "", "tier=db", {}},
      {"", "tier=web", "owner=q,metadata.name=two", {"two"}},
      {"a", "owner in (q)", "", {"one", "two"}},
  };
  for (const auto& c : cases) {
    auto got = cache_->List(ctx_, kCM, Opts(c.ns, c.labels, c.fields));
    ASSERT_TRUE(got.ok()) << got.status().message();
    std::vector<std::string> names;
    for (const auto& o : *got) names.push_back(o.GetName());
    // The comparison includes order: a/one sorts before a/two.
    EXPECT_EQ(names, c.want) << c.ns << " " << c.labels << " " << c.fields;
  }
}

// Index reads look the value up as it is: text that reads like a selector
// finds only the object filed under that very text.
TEST_F(CacheTest, ListByIndexReadsOneValueOrAnyAndNeedsTheIndex) {
  api_->Seed(kCMs, CM("b", "one", {{"owner", "p"}}));
  api_->Seed(kCMs, CM("a", "two", {{"owner", "p"}}));
  api_->Seed(kCMs, CM("a", "three", {{"owner", "q"}}));
  // Parsed as a selector this label value would be two terms, owner=p and metadata.name=three. The
  // index has to treat it as one value.
  api_->Seed(kCMs, CM("a", "odd", {{"owner", "p,metadata.name=three"}}));
  // Has no owner label, so it must be missing even from the lookup of any value.
  api_->Seed(kCMs, CM("a", "none"));
  ASSERT_TRUE(cache_->IndexField(ctx_, kCM, "owner", ByLabel("owner")).ok());
  // Registering an index works before the start, but reading through it does not.
  EXPECT_EQ(cache_->ListByIndex(ctx_, kCM, "owner", "p").status(), CacheNotStarted());
  StartCache();

  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> want;  // keys, in key order
  };
  // Key order is not seeding order: "p" gives a/two before b/one, though b/one was seeded first.
  const std::vector<Case> cases = {
      {"p", {"a/two", "b/one"}},
      {"q", {"a/three"}},
      {"p,metadata.name=three", {"a/odd"}},
      {"", {}},
      {"r", {}},
      {std::nullopt, {"a/odd", "a/three", "a/two", "b/one"}},
  };
  for (const auto& c : cases) {
    auto got = cache_->ListByIndex(ctx_, kCM, "owner", c.value);
    ASSERT_TRUE(got.ok()) << got.status().message();
    std::vector<std::string> keys;
    for (const auto& o : *got) keys.push_back(ObjectKeyOf(o));
    EXPECT_EQ(keys, c.want) << c.value.value_or("(any)");
  }
  // Copies of their own.
  auto first = cache_->ListByIndex(ctx_, kCM, "owner", "q");
  // Clearing the labels of the copy must not take the stored object out of the index, so the next
  // lookup still finds it.
  ASSERT_TRUE((*first)[0].SetLabels({}).ok());
  EXPECT_EQ((*cache_->ListByIndex(ctx_, kCM, "owner", "q")).size(), 1u);

  // An object filed under two values is found by each, and once by any.
  ASSERT_TRUE(cache_
                  ->IndexField(ctx_, kCM, "both",
                               [](const kube::Unstructured& u) {
                                 auto l = u.GetLabels();
                                 if (!l.count("owner")) return std::vector<std::string>{};
                                 // An object with owner q is filed under both "x" and "y-q".
                                 return std::vector<std::string>{"x", "y-" + l["owner"]};
                               })
                  .ok());
  // Four objects have an owner, so "x" finds 4. "y-q" finds a/three alone, and any value finds 4,
  // not 8, because an object filed twice is returned once.
  EXPECT_EQ(cache_->ListByIndex(ctx_, kCM, "both", "x")->size(), 4u);
  EXPECT_EQ(cache_->ListByIndex(ctx_, kCM, "both", "y-q")->size(), 1u);
  EXPECT_EQ(cache_->ListByIndex(ctx_, kCM, "both", std::nullopt)->size(), 4u);
  ASSERT_TRUE(api_->Delete(ctx_, kCMs, "a", "three").ok());
  // After the deletion "x" falls from 4 to 3, and the checks below expect the object gone from its
  // other values and from the owner index too.
  ASSERT_TRUE(Eventually([&] { return cache_->ListByIndex(ctx_, kCM, "both", "x")->size() == 3; }));
  EXPECT_TRUE(cache_->ListByIndex(ctx_, kCM, "both", "y-q")->empty());
  EXPECT_EQ(cache_->ListByIndex(ctx_, kCM, "owner", "q")->size(), 0u);

  // No index of "tier" was added in this test. The failure can be told from others by IsNoIndex
  // and names the index with its prefix.
  auto unindexed = cache_->ListByIndex(ctx_, kCM, "tier", "web");
  ASSERT_FALSE(unindexed.ok());
  EXPECT_TRUE(IsNoIndex(unindexed.status()));
  EXPECT_NE(unindexed.status().message().find("field:tier does not exist"), std::string::npos)
      << unindexed.status().message();
}

TEST_F(CacheTest, RemovedInformerStopsDelivering) {
  StartCache();
  auto inf = cache_->KubeInformer(ctx_, kCM);
  ASSERT_TRUE(inf.ok());
  std::atomic<int> adds{0};
  kube::ResourceEventHandlerFuncs h;
  h.on_add = [&](const SharedObject&) { ++adds; };
  (*inf)->AddEventHandler(h);
  ASSERT_TRUE(api_->Create(ctx_, kCMs, "a", CM("a", "1")).ok());
  // The first add has to be counted before the removal, or the loop could be stopped before
  // delivering it.
  ASSERT_TRUE(Eventually([&] { return adds == 1; }));
  // Returns only after the informer's loop has ended, so the object created next can no longer
  // reach the handler.
  ASSERT_TRUE(cache_->RemoveInformer(ctx_, kCM).ok());
  ASSERT_TRUE(api_->Create(ctx_, kCMs, "a", CM("a", "2")).ok());
  EXPECT_TRUE(Consistently([&] { return adds == 1; }, std::chrono::milliseconds(50)));
  // A new informer is made on the next use and sees both.
  auto again = cache_->KubeInformer(ctx_, kCM);
  ASSERT_TRUE(again.ok());
  // `inf` still holds the old informer, so its address cannot have been reused and differing
  // pointers mean differing informers.
  EXPECT_NE(again->get(), inf->get());
  ASSERT_TRUE((*again)->WaitForSync(ctx_));
  // The new informer lists afresh and so also finds the object created while there was none.
  EXPECT_EQ((*again)->List().size(), 2u);
}

// A handler still running when the cache stops may read the cache: the
// stop waits for it without holding what the read needs.
TEST_F(CacheTest, StopWaitsForAHandlerThatReadsTheCache) {
  // Works before the start, so the handler is in place when the first listing delivers the object
  // created below.
  auto inf = cache_->KubeInformer(ctx_, kCM);
  ASSERT_TRUE(inf.ok());
  std::atomic<bool> read{false}, handling{false};
  kube::ResourceEventHandlerFuncs h;
  h.on_add = [&](const SharedObject&) {
    handling = true;
    // Holds the informer's loop inside the handler until the test cancels.
    ctx_.Wait();
    // Long enough for the stop to be waiting for this thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Takes the cache's mutex. If Run held it while waiting for this loop, neither could go on. A
    // fresh context is used because ctx_ has ended by now.
    read = cache_->KubeInformer(Context::Background(), kCM).ok();
  };
  (*inf)->AddEventHandler(h);
  ASSERT_TRUE(api_->Create(ctx_, kCMs, "a", CM("a", "1")).ok());
  std::atomic<bool> stopped{false};
  cache_thread_ = std::thread([this, &stopped] {
    (void)cache_->Start(ctx_);
    stopped = true;
  });
  ASSERT_TRUE(Eventually([&] { return handling.load(); }, std::chrono::seconds(10)))
      << "the handler was never called";
  // Ends the run and releases the handler, so that the two overlap.
  cancel_();
  ASSERT_TRUE(Eventually([&] { return stopped.load(); }, std::chrono::seconds(10)))
      << "the stop and the handler wait for each other";
  // The handler stores `read` before its loop ends, and Start waits for that loop, so the value is
  // final once `stopped` is true.
  EXPECT_TRUE(read);
}

// A handler that throws is logged with the kind and the object's key, and
// every other handler is told of the change all the same: the store has
// changed, so no relist would tell of it again. The cycle goes on, and the
// handler that threw is told of the next changes.
TEST(InformerCacheThrowTest, AThrowingHandlerLosesNoNotificationForTheOthers) {
  auto api = std::make_shared<kube::testing::FakeClient>();
  api->Serve(kCMs, "ConfigMap", true);
  auto mapper = std::make_shared<kube::StaticRESTMapper>();
  mapper->Add(kCM, "configmaps", true);
  log_::testing::KVCapture capture;
  // The capturing logger lets the test examine what the informer reports about the exception.
  InformerCache cache(api, mapper, std::make_shared<Scheme>(), capture.logger());
  auto inf = cache.KubeInformer(Context::Background(), kCM);
  ASSERT_TRUE(inf.ok());
  std::mutex mu;
  std::vector<std::string> first_told, second_told;
  int first_calls = 0;
  kube::ResourceEventHandlerFuncs first;
  first.on_add = [&](const SharedObject& o) {
    std::lock_guard l(mu);
    // Thrown before the name is recorded, so `first_told` never contains the first object.
    if (++first_calls == 1) throw std::runtime_error("handler failed");
    first_told.push_back(o->GetName());
  };
  kube::ResourceEventHandlerFuncs second;
  second.on_add = [&](const SharedObject& o) {
    std::lock_guard l(mu);
    second_told.push_back(o->GetName());
  };
  (*inf)->AddEventHandler(first);
  (*inf)->AddEventHandler(second);
  auto told = [&](const std::vector<std::string>& v, size_t n) {
    std::lock_guard l(mu);
    return v.size() >= n;
  };
  {
    platform::testing::Running run([&](const Context& ctx) { return cache.Start(ctx); });
    const Context& ctx = run.ctx();
    ASSERT_TRUE(Eventually([&] { return cache.WaitForCacheSync(ctx); }));
    for (const char* name : {"1", "2", "3"}) {
      ASSERT_TRUE(api->Create(ctx, kCMs, "a", MakeObject("v1", "ConfigMap", "a", name, {})).ok());
    }
    // Second hears of all three objects, first of the two that follow its throw.
    EXPECT_TRUE(Eventually([&] { return told(second_told, 3) && told(first_told, 2); }));
    // A single list call shows that the exception did not make the informer start over.
    EXPECT_EQ(api->list_calls(), 1) << "the cycle goes on";
  }
  {
    std::lock_guard l(mu);
    EXPECT_EQ(second_told, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(first_told, (std::vector<std::string>{"2", "3"}));
  }
  int logged = 0;
  for (const auto& r : capture.records()) {
    // Other records may be logged too; just the ones carrying the exception's text count.
    if (!r.error || r.err != "handler failed") continue;
    ++logged;
    auto has = [&](const std::string& k, const std::string& v) {
      // Exactly one such pair, so a field logged twice fails as well.
      return std::count(r.fields.begin(), r.fields.end(), std::pair(k, v)) == 1;
    };
    EXPECT_TRUE(has("kind", "ConfigMap") && has("key", "a/1")) << r.msg;
  }
  // One throw gives one record: the failed notification is not delivered again.
  EXPECT_EQ(logged, 1);
}

// A server that lists a kind but whose watches of it are refused or end at
// once, before any event.
class UnwatchableClient : public kube::testing::FakeClient {
 public:
  explicit UnwatchableClient(bool refuse) : refuse_(refuse) {}
  Result<std::unique_ptr<kube::WatchStream>> Watch(const Context&,
                                                   const kube::GroupVersionResource&,
                                                   const std::string&,
                                                   const kube::ListOptions&) override {
    // Counted before the outcome is chosen, so refused attempts count as well.
    ++watches;
    if (refuse_) return kube::NewAPIError(403, "Forbidden", "watch is not allowed");
    return std::unique_ptr<kube::WatchStream>(new Ended);
  }
  std::atomic<int> watches{0};

 private:
  struct Ended : kube::WatchStream {
    Result<std::optional<kube::WatchEvent>> Next() override {
      // A successful result without an event means that the stream ended, as opposed to failing
      // with an error.
      return std::optional<kube::WatchEvent>();
    }
    void Stop() override {}
  };
  bool refuse_;
};

// Watches that fail or end at once are retried ever more slowly, and a list
// that succeeds in between does not start the back-off afresh: in 1.5 s the
// waits of 100, 200, 400 and 800 ms leave room for five attempts at most.
TEST(InformerTest, RefusedOrEmptyWatchesBackOffAcrossSuccessfulLists) {
  for (bool refuse : {true, false}) {
    SCOPED_TRACE(refuse ? "refused" : "ended at once");
    auto api = std::make_shared<UnwatchableClient>(refuse);
    api->Serve(kCMs, "ConfigMap", true);
    // The informer is used directly, without a cache, so that just its own retry loop is measured.
    auto inf = std::make_shared<Informer>(
        api, kube::RESTMapping{kCMs, kCM, kube::kRESTScopeNamespace}, log_::KVLogger());
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread run([&, ctx = ctx] { inf->Run(ctx); });
    // With doubling waits the attempts fall at about 0, 100, 300, 700 and 1500 ms. If each
    // successful list reset the wait to 100 ms, there would be about fifteen.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    cancel();
    run.join();
    // The lower bound shows that the watch is retried at all and is loose enough for a slow
    // machine.
    EXPECT_GE(api->watches, 2);
    EXPECT_LE(api->watches, 5);
    EXPECT_LE(api->list_calls(), 5);
  }
}

TEST_F(CacheTest, CreateOrUpdateWritesOnlyOnADifference) {
  StartCache();
  // The client gets the cache for its reads as well as the API client for its writes, so a write
  // becomes readable with a delay.
  auto c = std::make_shared<Client>(api_, mapper_, scheme_, cache_);
  auto mutate = [](const std::string& v) {
    // Returns the function that CreateOrUpdate applies to the object; `v` is captured by value
    // because it outlives this call.
    return [v](kube::Object* o) {
      static_cast<kube::Unstructured*>(o)->SetNested({"data", "k"}, v);
      return Status();
    };
  };
  kube::Unstructured obj = CM("a", "cou");
  auto r = CreateOrUpdate(ctx_, *c, &obj, mutate("1"));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*r, OperationResult::kCreated);
  // Until the cache has the new object, the next call would not find it and would try to create it
  // again.
  ASSERT_TRUE(Eventually([&] {
    kube::Unstructured u = CM("a", "cou");
    return c->Get(ctx_, {"a", "cou"}, &u).ok();
  }));
  // Starts without data: the call reads the current object into it, and the mutation then changes
  // nothing.
  kube::Unstructured same = CM("a", "cou");
  r = CreateOrUpdate(ctx_, *c, &same, mutate("1"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, OperationResult::kNone);
  kube::Unstructured changed = CM("a", "cou");
  r = CreateOrUpdate(ctx_, *c, &changed, mutate("2"));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*r, OperationResult::kUpdated);
  // Just two writes for three calls, so the one that reported kNone sent nothing.
  EXPECT_EQ(api_->writes(),
            (std::vector<std::string>{"create configmaps a/cou", "update configmaps a/cou"}));
  kube::Unstructured renamed = CM("a", "cou");
  // A mutation may not change the object's name, since the object would then no longer be the one
  // that was looked up.
  r = CreateOrUpdate(ctx_, *c, &renamed, [](kube::Object* o) { return o->SetName("other"); });
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace platform::manager
