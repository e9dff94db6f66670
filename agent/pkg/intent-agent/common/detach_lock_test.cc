/*
 * Exercises a lock that keeps named entries and a scoped gate that holds one entry for its
 * lifetime. The table drives the lock alone through short step sequences and compares its flag,
 * its synced answer and its entry list. The gate tests then check that an entry leaves at scope
 * end and on an exception, that a refused gate leaves other entries alone, and that a null lock
 * blocks nobody. The last test races gates on worker threads against a thread that sets the lock
 * and polls it. Throughout, HasSynced is expected to be true only while the lock is set and no
 * entry remains.
 */
#include "agent/pkg/intent-agent/common/detach_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "agent/pkg/intent-agent/common/intent_types.h"
#include "platform/log/testing/kv_capture.h"

namespace agent::pkg::intent_agent::common {
namespace {

using platform::log_::testing::KVCapture;

TEST(DetachLockTest, Operations) {
  struct Case {
    const char* name;
    std::function<void(DetachLock&)> steps;
    bool locked;
    bool synced;
    std::vector<std::string> entries;
  };
  const std::vector<Case> cases = {
      {"new", [](DetachLock&) {}, false, false, {}},
      {"set alone", [](DetachLock& l) { l.Set(); }, true, true, {}},
      {"set twice", [](DetachLock& l) { l.Set(), l.Set(); }, true, true, {}},
      {"entry without set", [](DetachLock& l) { l.AddToLock("a"); }, false, false, {"a"}},
      {"set then entry",
       [](DetachLock& l) {
         l.Set();
         // AddToLock is not refused by a set lock: the entry is recorded and turns HasSynced from
         // true back to false. TryAddToLock is the call that refuses.
         l.AddToLock("a");
       },
       true,
       false,
       {"a"}},
      {"entry released",
       [](DetachLock& l) {
         l.Set();
         l.AddToLock("a");
         l.ReleaseLock("a");
       },
       true,
       true,
       {}},
      {"absent name released",
       [](DetachLock& l) {
         l.AddToLock("a");
         l.ReleaseLock("b");
       },
       false,
       false,
       {"a"}},
      {"reset",
       [](DetachLock& l) {
         l.Set();
         l.AddToLock("a");
         l.Reset();
       },
       false,
       false,
       {}},
      {"two entries of one name, one released",
       [](DetachLock& l) {
         l.Set();
         l.AddToLock("a");
         l.AddToLock("a");
         // A release takes out one entry, not all of that name: of two "a" entries one stays, so
         // HasSynced remains false.
         l.ReleaseLock("a");
       },
       true,
       false,
       {"a"}},
      {"ten entries, ten releases",
       [](DetachLock& l) {
         for (int i = 0; i < 10; ++i) l.AddToLock("a");
         l.Set();
         for (int i = 0; i < 10; ++i) l.ReleaseLock("a");
       },
       true,
       true,
       {}},
      {"extra release does not go below zero",
       [](DetachLock& l) {
         // A release with nothing to match is dropped, not remembered as a debt. Were it counted
         // as -1, the add after it would bring the count to 0 and HasSynced would wrongly be true.
         l.ReleaseLock("a");
         l.AddToLock("a");
         l.Set();
       },
       true,
       false,
       {"a"}},
      {"try enter refused while set",
       [](DetachLock& l) {
         l.Set();
         // A refused try must leave no entry behind, or HasSynced would turn false with nobody
         // there to release it.
         EXPECT_FALSE(l.TryAddToLock("a"));
       },
       true,
       true,
       {}},
      {"try enter while unset",
       [](DetachLock& l) {
         EXPECT_TRUE(l.TryAddToLock("a"));
         EXPECT_TRUE(l.TryAddToLock("b"));
         l.Set();
       },
       true,
       false,
       {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DetachLock l;
    c.steps(l);
    EXPECT_EQ(l.IsLocked(), c.locked);
    EXPECT_EQ(l.HasSynced(), c.synced);
    EXPECT_EQ(l.Entries(), c.entries);
  }
}

TEST(DetachGateTest, EntersAndReleasesOnEveryWayOut) {
  KVCapture sink;
  auto log = sink.logger();
  DetachLock l;
  {
    DetachGate g = DetachGate::Enter(&l, kRemoteResourceControllerName, log);
    EXPECT_FALSE(g.blocked());
    // The lock is set while the gate lives, so HasSynced stays false until the block ends and the
    // gate's destructor takes the entry out.
    l.Set();
    EXPECT_FALSE(l.HasSynced());
  }
  EXPECT_TRUE(l.HasSynced());
  EXPECT_EQ(sink.messages(), (std::vector<std::string>{"add to lock", "release lock"}));

  DetachLock l2;
  try {
    DetachGate g = DetachGate::Enter(&l2, "a", log);
    EXPECT_EQ(l2.Entries(), std::vector<std::string>{"a"});
    // Unwinding destroys the gate before the handler runs, so the entry is gone by the check
    // below.
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(l2.Entries().empty());
}

TEST(DetachGateTest, BlockedGateReleasesNobodyElsesEntry) {
  KVCapture sink;
  auto log = sink.logger();
  DetachLock l;
  // Entered before Set, so admitted, and alive to the end of the test. It shares its name with the
  // blocked gate, so a release by name from that one would remove this entry.
  DetachGate inside = DetachGate::Enter(&l, "a", log);
  l.Set();
  {
    DetachGate blocked = DetachGate::Enter(&l, "a", log);
    EXPECT_TRUE(blocked.blocked());
  }
  EXPECT_FALSE(l.HasSynced()) << "the reconcile still inside keeps its entry";
  auto records = sink.records();
  // One message comes from the first gate's entry and two from the blocked gate; the first gate
  // still lives, so its release is not logged yet.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].msg, "cluster is being detached, blocking the controller");
  EXPECT_EQ(records[2].msg, "reset lock");
  bool has_fields = false;
  for (const auto& [k, v] : records[1].fields) {
    if (k == "locks") has_fields = v == "[a]";
  }
  EXPECT_TRUE(has_fields);
}

TEST(DetachGateTest, WithoutLockIsOpen) {
  DetachGate g = DetachGate::Enter(nullptr, "a", KVCapture().logger());
  EXPECT_FALSE(g.blocked());
}

// Workers enter and leave while another thread sets the lock and then asks
// HasSynced: it must never be true while a worker is inside.
TEST(DetachGateTest, HasSyncedNeverTrueWhileAGateLives) {
  for (int round = 0; round < 20; ++round) {
    DetachLock l;
    auto log = KVCapture().logger();
    // Raised after Enter and lowered before the gate is destroyed, so a nonzero value proves that
    // a gate is alive.
    std::atomic<int> inside{0};
    std::atomic<bool> violated{false};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < 10; ++w) {
      workers.emplace_back([&] {
        while (!stop.load()) {
          DetachGate g = DetachGate::Enter(&l, kRemoteResourceControllerName, log);
          // Once the lock is set each worker leaves here by itself; the stop flag only bounds the
          // loop if that fails.
          if (g.blocked()) break;
          inside.fetch_add(1);
          std::this_thread::yield();
          inside.fetch_sub(1);
        }
      });
    }
    std::thread detacher([&] {
      std::this_thread::yield();
      l.Set();
      for (int i = 0; i < 1000; ++i) {
        // Checked in this order: a true HasSynced means nobody was inside at
        // that moment, and nobody can enter after it.
        if (l.HasSynced() && inside.load() != 0) violated = true;
      }
      stop = true;
    });
    detacher.join();
    // With the workers joined all their gates are gone and the lock is still set, so HasSynced has
    // to be true.
    for (auto& t : workers) t.join();
    EXPECT_FALSE(violated.load());
    EXPECT_TRUE(l.HasSynced());
  }
}

}  // namespace
}  // namespace agent::pkg::intent_agent::common
