/*
 * Exercises DeltaFIFO through its public methods, mostly on one thread: the tests file changes,
 * pop them and check the types, order and objects that come out. Key() builds the key function
 * from an object's bare name, and FakeKnown plays the consumer's store, including lookups that
 * fail. PopNow must be called with something queued, because Pop on an empty open queue waits and
 * nothing else would wake it.
 */
#include "informer/pkg/internal/queue/delta_fifo.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "informer/pkg/internal/testing/test_object.h"

namespace informer::pkg::internal::queue {
namespace {

using platform::Result;
using testing::TestObject;
using testing::ValueOf;

// The error for a null object is what produces the key failure in ReplaceStopsAtFirstKeyFailure.
Result<std::string> NameKey(const platform::kube::Object* obj) {
  if (obj == nullptr) return platform::Status::Error("no object");
  return obj->GetName();
}

DecoratedKeyFunc Key() { return DecorateKeyFunc(NameKey); }

// A store the queue can consult; a key listed in `failing` fails its lookup.
class FakeKnown : public KeyListerGetter {
 public:
  std::map<std::string, ObjectPtr> objects;
  std::set<std::string> failing;
  Result<Lookup> GetByKey(const std::string& key) const override {
    if (failing.count(key) > 0) return platform::Status::Error("lookup failed");
    auto it = objects.find(key);
    if (it == objects.end()) return Lookup{};
    return Lookup{it->second, true};
  }
  std::vector<std::string> ListKeys() const override {
    std::vector<std::string> keys;
    for (const auto& [k, v] : objects) keys.push_back(k);
    // Failing keys are listed too, so that Replace meets a key it is told about but cannot look
    // up.
    for (const auto& k : failing) keys.push_back(k);
    return keys;
  }
};

ObjectPtr Obj(const std::string& name, const std::string& value = "") {
  return TestObject::Make("", name, value);
}

Deltas PopNow(DeltaFIFO& q) {
  auto r = q.Pop(nullptr);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? *r : Deltas{};
}

std::string Types(const Deltas& d) {
  std::string out;
  for (const auto& x : d) out += x.type + ",";
  return out;
}

TEST(DeltaFIFOTest, KeysComeOutInFirstInOrderAndKeepTheirPlace) {
  DeltaFIFO q(Key(), nullptr);
  ASSERT_TRUE(q.Add(Obj("a", "1")).ok());
  ASSERT_TRUE(q.Add(Obj("b", "1")).ok());
  ASSERT_TRUE(q.Update(Obj("a", "2")).ok());
  ASSERT_TRUE(q.Update(Obj("a", "3")).ok());
  // Len counts changes, not keys: three for a and one for b.
  EXPECT_EQ(q.Len(), 4u);

  Deltas first = PopNow(q);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(Types(first), "Added,Updated,Updated,");
  EXPECT_EQ(ValueOf(ObjectOf(first.Newest()->object)), "3");
  EXPECT_EQ(ValueOf(ObjectOf(first.Oldest()->object)), "1");
  // A change after the pop puts the key at the end.
  ASSERT_TRUE(q.Update(Obj("a", "4")).ok());
  EXPECT_EQ(q.KeyOf(PopNow(q)).value(), "b");
  EXPECT_EQ(q.KeyOf(PopNow(q)).value(), "a");
}

TEST(DeltaFIFOTest, ConsecutiveDeletionsMerge) {
  DeltaFIFO q(Key(), nullptr);
  ASSERT_TRUE(q.Add(Obj("a", "1")).ok());
  ASSERT_TRUE(q.Delete(Obj("a", "old")).ok());
  ASSERT_TRUE(q.Delete(Obj("a", "new")).ok());
  Deltas d = PopNow(q);
  ASSERT_EQ(Types(d), "Added,Deleted,");
  EXPECT_EQ(ValueOf(ObjectOf(d[1].object)), "old");

  // The older one carries only a tombstone: the newer one survives.
  auto known = std::make_shared<FakeKnown>();
  known->objects["b"] = Obj("b", "stored");
  DeltaFIFO q2(Key(), known);
  // The empty listing lacks b, so Replace queues a tombstone holding the stored object; the Delete
  // below then supplies a plain object, which replaces it.
  ASSERT_TRUE(q2.Replace({}, "0").ok());
  ASSERT_TRUE(q2.Delete(Obj("b", "seen")).ok());
  Deltas d2 = PopNow(q2);
  ASSERT_EQ(Types(d2), "Deleted,");
  EXPECT_FALSE(std::holds_alternative<DeletedFinalStateUnknown>(d2[0].object));
  EXPECT_EQ(ValueOf(ObjectOf(d2[0].object)), "seen");

  // Deleted followed by Added stays two changes.
  DeltaFIFO q3(Key(), nullptr);
  ASSERT_TRUE(q3.Add(Obj("c")).ok());
  ASSERT_TRUE(q3.Delete(Obj("c")).ok());
  ASSERT_TRUE(q3.Add(Obj("c")).ok());
  EXPECT_EQ(Types(PopNow(q3)), "Added,Deleted,Added,");
}

TEST(DeltaFIFOTest, DeletionOfUnknownKeyIsDroppedUnlessLookupFails) {
  auto known = std::make_shared<FakeKnown>();
  known->failing.insert("broken");
  DeltaFIFO q(Key(), known);
  // The lookup succeeds and reports no such key, and nothing is pending, so the deletion vanishes
  // with an OK status.
  ASSERT_TRUE(q.Delete(Obj("nowhere")).ok());
  EXPECT_EQ(q.Len(), 0u);
  ASSERT_TRUE(q.Delete(Obj("broken")).ok());
  EXPECT_EQ(q.Len(), 1u);
}

TEST(DeltaFIFOTest, AQueueThatKeepsUnknownDeletionsQueuesThem) {
  auto known = std::make_shared<FakeKnown>();
  // The store is empty, so the default setting would have dropped this deletion.
  DeltaFIFO q(Key(), known, UnknownDeletions::kKeep);
  ASSERT_TRUE(q.Delete(Obj("listed-not-yet-stored", "final")).ok());
  ASSERT_EQ(q.Len(), 1u);
  Deltas d = PopNow(q);
  ASSERT_EQ(Types(d), "Deleted,");
  EXPECT_EQ(ValueOf(ObjectOf(d[0].object)), "final");
}

TEST(DeltaFIFOTest, ReplaceQueuesTombstonesForMissingKeys) {
  auto known = std::make_shared<FakeKnown>();
  known->objects["kept"] = Obj("kept", "stored");
  known->objects["gone"] = Obj("gone", "stored");
  known->failing.insert("unreadable");
  DeltaFIFO q(Key(), known);
  ASSERT_TRUE(q.Replace({Obj("kept", "listed")}, "0").ok());
  EXPECT_FALSE(q.HasSynced());

  std::map<std::string, Deltas> popped;
  // The initial count is 3: one listed object plus tombstones for gone and unreadable. The third
  // pop brings it to 0.
  for (int i = 0; i < 3; ++i) {
    Deltas d = PopNow(q);
    popped[q.KeyOf(d).value()] = d;
  }
  EXPECT_TRUE(q.HasSynced());
  EXPECT_EQ(Types(popped["kept"]), "Sync,");
  ASSERT_EQ(Types(popped["gone"]), "Deleted,");
  const auto& tomb = std::get<DeletedFinalStateUnknown>(popped["gone"][0].object);
  EXPECT_EQ(tomb.key, "gone");
  EXPECT_EQ(ValueOf(tomb.obj), "stored");
  const auto& blind = std::get<DeletedFinalStateUnknown>(popped["unreadable"][0].object);
  EXPECT_EQ(blind.obj, nullptr);
}

TEST(DeltaFIFOTest, ReplaceWithoutKnownObjectsTombstonesPendingKeys) {
  DeltaFIFO q(Key(), nullptr);
  ASSERT_TRUE(q.Add(Obj("x", "pending")).ok());
  // With no store to consult, the pending x is the one key the listing lacks, and its tombstone
  // takes the object from the newest pending change.
  ASSERT_TRUE(q.Replace({Obj("y")}, "0").ok());
  Deltas x = PopNow(q);
  ASSERT_EQ(Types(x), "Added,Deleted,");
  EXPECT_EQ(ValueOf(std::get<DeletedFinalStateUnknown>(x[1].object).obj), "pending");
}

TEST(DeltaFIFOTest, SyncedStates) {
  // An empty listing on an empty store is synced at once.
  DeltaFIFO empty(Key(), std::make_shared<FakeKnown>());
  EXPECT_FALSE(empty.HasSynced());
  ASSERT_TRUE(empty.Replace({}, "0").ok());
  EXPECT_TRUE(empty.HasSynced());

  // A queue populated by an Add first is synced at once.
  DeltaFIFO added(Key(), nullptr);
  // Add sets the populated flag while the count is still 0, so the queue reports synced even with
  // a still waiting.
  ASSERT_TRUE(added.Add(Obj("a")).ok());
  EXPECT_TRUE(added.HasSynced());

  // Later Replace calls leave the count alone.
  DeltaFIFO two(Key(), nullptr);
  ASSERT_TRUE(two.Replace({Obj("a"), Obj("b")}, "0").ok());
  PopNow(two);
  EXPECT_FALSE(two.HasSynced());
  // The count went from 2 to 1 with the first pop. This second listing does not reset it, so
  // taking b brings it to 0 although c is still queued.
  ASSERT_TRUE(two.Replace({Obj("c")}, "0").ok());
  PopNow(two);
  EXPECT_TRUE(two.HasSynced());
}

TEST(DeltaFIFOTest, ReplaceStopsAtFirstKeyFailure) {
  DeltaFIFO q(Key(), nullptr);
  // The first object is queued, the null entry fails and b is never reached. The failed call does
  // not mark the queue populated, hence HasSynced stays false.
  platform::Status s = q.Replace({Obj("a"), nullptr, Obj("b")}, "0");
  EXPECT_NE(s.message().find("couldn't create key for object <nil>: no object"), std::string::npos)
      << s.message();
  EXPECT_EQ(q.ListKeys(), std::vector<std::string>{"a"});
  EXPECT_FALSE(q.HasSynced());
}

TEST(DeltaFIFOTest, ResyncSkipsKeysWithPendingChanges) {
  auto known = std::make_shared<FakeKnown>();
  known->objects["a"] = Obj("a", "stored");
  known->objects["b"] = Obj("b", "stored");
  DeltaFIFO q(Key(), known);
  // Makes a pending, so Resync must not add the older stored state behind it; b has nothing
  // pending and gets its Sync.
  ASSERT_TRUE(q.Update(Obj("a", "newer")).ok());
  ASSERT_TRUE(q.Resync().ok());
  EXPECT_EQ(Types(*q.GetByKey("a")), "Updated,");
  EXPECT_EQ(Types(*q.GetByKey("b")), "Sync,");
}

TEST(DeltaFIFOTest, ClosedQueueHandsOutRemainingKeysThenFails) {
  DeltaFIFO q(Key(), nullptr);
  ASSERT_TRUE(q.Add(Obj("a")).ok());
  ASSERT_TRUE(q.Add(Obj("b")).ok());
  // Closing leaves queued keys in place; the error appears on the third pop, when nothing is left.
  q.Close();
  EXPECT_TRUE(q.IsClosed());
  EXPECT_EQ(q.KeyOf(PopNow(q)).value(), "a");
  EXPECT_EQ(q.KeyOf(PopNow(q)).value(), "b");
  auto r = q.Pop(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(ErrFIFOClosed()));
}

TEST(DeltaFIFOTest, CloseWakesAWaitingPop) {
  DeltaFIFO q(Key(), nullptr);
  std::thread closer([&] {
    // The pause gives Pop time to start waiting. If Close wins the race anyway, Pop sees the flag
    // before it waits and the result is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    q.Close();
  });
  auto r = q.Pop(nullptr);
  closer.join();
  EXPECT_TRUE(r.status().Is(ErrFIFOClosed()));
}

TEST(DeltaFIFOTest, RequeuePutsTheItemBack) {
  DeltaFIFO q(Key(), nullptr);
  ASSERT_TRUE(q.Add(Obj("a")).ok());
  ASSERT_TRUE(q.Add(Obj("b")).ok());
  platform::Status inner = platform::Status::Error("try later");
  // Pop returns the wrapped status while a goes behind b, so the next two pops give b and then a.
  auto r = q.Pop([&](const Deltas&) { return ErrRequeue(inner); });
  EXPECT_TRUE(r.status().Is(inner));
  EXPECT_EQ(q.ListKeys().size(), 2u);
  EXPECT_EQ(q.KeyOf(PopNow(q)).value(), "b");
  EXPECT_EQ(q.KeyOf(PopNow(q)).value(), "a");
}

TEST(DeltaFIFOTest, KeyOfAndAddIfNotPresent) {
  DeltaFIFO q(Key(), nullptr);
  EXPECT_TRUE(q.KeyOf(Deltas{}).status().Is(ErrZeroLengthDeltasObject()));
  // A tombstone answers with its own key, so no object is needed.
  EXPECT_EQ(q.KeyOf(Item(DeletedFinalStateUnknown{"tomb", nullptr})).value(), "tomb");
  EXPECT_FALSE(q.AddIfNotPresent(Deltas{}).ok());

  ASSERT_TRUE(q.Add(Obj("a", "1")).ok());
  // The call succeeds, yet the Sync is discarded because a already has a pending change.
  ASSERT_TRUE(q.AddIfNotPresent(Deltas{Delta{kSync, Obj("a", "2")}}).ok());
  EXPECT_EQ(Types(*q.GetByKey("a")), "Added,");
  ASSERT_TRUE(q.AddIfNotPresent(Deltas{Delta{kSync, Obj("z")}}).ok());
  EXPECT_EQ(Types(*q.GetByKey("z")), "Sync,");
}

}  // namespace
}  // namespace informer::pkg::internal::queue
