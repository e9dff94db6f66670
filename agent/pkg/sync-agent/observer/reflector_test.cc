// The reflector against a scripted lister-watcher: paging, an expired
// continue token, an expired watch, a very short watch, bookmarks and
// events of the wrong kind.

#include "agent/pkg/sync-agent/observer/reflector.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/context/testing/eventually.h"
#include "platform/kube/errors.h"
#include "platform/kube/testing/scripted_watch.h"
#include "platform/log/testing/log_capture.h"

namespace agent::pkg::sync_agent::observer {
namespace {

namespace kube = platform::kube;
using kube::Json;
using namespace std::chrono_literals;

// Listed pods keep the default version "1" while their page reports "100"; watch events pass a
// version of their own, so a test can tell which one the loop resumes from.
kube::Unstructured Pod(int i, const std::string& rv = "1") {
  return kube::Unstructured(
      Json{{"apiVersion", "v1"},
           {"kind", "Pod"},
           {"metadata",
            {{"name", "p" + std::to_string(i)}, {"namespace", "ns"}, {"resourceVersion", rv}}}});
}

// Records what the reflector's loop hands over, taking the watch events its
// reflector admits as a watch observer does.
class RecordingStore : public kube::ListWatchStore {
 public:
  // Keeps only the size of each page, which is enough to show where a listing started over. The OK
  // status lets the loop go on to the next page.
  platform::Status ListPage(std::vector<kube::Unstructured>& items) override {
    std::lock_guard l(mu);
    pages.push_back(items.size());
    return {};
  }
  void ListCompleted() override {
    std::lock_guard l(mu);
    ++completed;
  }
  // Asks the reflector first, because returning false tells the loop that the event neither counts
  // nor moves the version on. A bookmark is admitted, matches none of the three types and still
  // returns true, so its version is taken although no operation is recorded.
  bool Watched(kube::WatchEvent& e) override {
    if (reflector != nullptr && !reflector->Admits(e)) return false;
    if (e.type == kube::kWatchAdded) Record("add", e.object);
    if (e.type == kube::kWatchModified) Record("update", e.object);
    if (e.type == kube::kWatchDeleted) Record("delete", e.object);
    return true;
  }
  void Record(const std::string& op, const kube::Unstructured& o) {
    std::lock_guard l(mu);
    ops.push_back(op + " " + o.GetName());
  }
  // Null until a test sets it, since the reflector's constructor needs the store first. While it
  // is null, every event is taken.
  const Reflector* reflector = nullptr;
  std::mutex mu;
  std::vector<size_t> pages;
  std::vector<std::string> ops;
  int completed = 0;
};

using platform::kube::testing::ScriptedWatch;

// 1,200 pods served in pages; scripted errors and watches.
class FakeLW {
 public:
  int total = 1200;
  // Makes the next request that carries a continue token fail with 410. The flag clears itself
  // there, so the listing that starts over gets past its second page.
  bool expire_second_page_once = false;
  std::vector<kube::ListOptions> lists;
  std::vector<kube::ListOptions> watches;
  // One inner queue for each watch, used in the order the watches are opened. A watch opened after
  // the last script gets an empty one.
  std::deque<std::deque<platform::Result<std::optional<kube::WatchEvent>>>> watch_scripts;
  std::mutex mu;

  // The returned functions capture `this`, so the fake must outlive the thread that runs the
  // reflector. They lock `mu` because they run on that thread while the test polls WatchCount.
  kube::ListWatchSource Get() {
    kube::ListWatchSource lw;
    lw.list_page = [this](const platform::Context&,
                          const kube::ListOptions& o) -> platform::Result<kube::UnstructuredList> {
      std::lock_guard l(mu);
      lists.push_back(o);
      // The token is the index of the next pod. With a limit of 500 the pages start at 0, 500 and
      // 1000; the last one ends at min(1200, 1500) = 1200 and carries no token, which marks the
      // end of the listing.
      int start = o.continue_token.empty() ? 0 : std::stoi(o.continue_token);
      if (start > 0 && expire_second_page_once) {
        expire_second_page_once = false;
        return kube::ErrorFromStatusObject(
            Json{{"kind", "Status"}, {"code", 410}, {"reason", "Expired"}, {"message", "expired"}});
      }
      kube::UnstructuredList page;
      int end = std::min<int>(total, start + static_cast<int>(o.limit));
      for (int i = start; i < end; ++i) page.items.push_back(Pod(i));
      page.resource_version = "100";
      if (end < total) page.continue_token = std::to_string(end);
      return page;
    };
    lw.watch =
        [this](const platform::Context& ctx,
               const kube::ListOptions& o) -> platform::Result<std::unique_ptr<kube::WatchStream>> {
      std::lock_guard l(mu);
      watches.push_back(o);
      std::deque<platform::Result<std::optional<kube::WatchEvent>>> script;
      if (!watch_scripts.empty()) {
        script = std::move(watch_scripts.front());
        watch_scripts.pop_front();
      }
      return std::unique_ptr<kube::WatchStream>(new ScriptedWatch(std::move(script), ctx));
    };
    return lw;
  }
  size_t WatchCount() {
    std::lock_guard l(mu);
    return watches.size();
  }
};

// Waits start at 5ms, double up to 20ms and have no jitter, so several cycles fit well within the
// five seconds that Eventually allows. A watch that ends within 200ms without an event counts as
// failed.
ReflectorOptions Fast() {
  ReflectorOptions o;
  o.backoff.initial_interval = 5ms;
  o.backoff.max_interval = 20ms;
  o.backoff_jitter = 0;
  o.short_watch = 200ms;
  return o;
}

platform::Result<std::optional<kube::WatchEvent>> Ev(const std::string& type,
                                                     kube::Unstructured obj) {
  return std::optional<kube::WatchEvent>(kube::WatchEvent{type, std::move(obj)});
}
// A successful result without an event stands for a watch that ended normally, unlike an error
// result or an ERROR event.
platform::Result<std::optional<kube::WatchEvent>> Closed() {
  return std::optional<kube::WatchEvent>();
}

template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = 5s) {
  return platform::testing::Eventually(f, limit);
}

class ReflectorTest : public ::testing::Test {
 protected:
  // Runs a reflector on its own thread until `until` holds or the time limit passes, then cancels
  // and joins it. Tests read the store and the fake without locks after this returns, which the
  // join makes possible. The last version is copied out because the reflector ends with this call.
  void Run(std::function<bool()> until) {
    Reflector r("/v1, Resource=pods", lw_.Get(), kube::GroupVersionKind{"", "v1", "Pod"}, &store_,
                0s, log_.logger(), Fast());
    // Set before the thread starts, so that even the first watch event goes through Admits.
    store_.reflector = &r;
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    // Before C++20 a lambda cannot capture a structured binding itself, so the context goes in
    // through an init-capture.
    std::thread t([&, ctx = ctx] { r.Run(ctx); });
    bool ok = Eventually(until);
    cancel();
    t.join();
    EXPECT_TRUE(ok);
    last_rv_ = r.LastSyncResourceVersion();
  }
  FakeLW lw_;
  RecordingStore store_;
  platform::log_::testing::LogCapture log_;
  std::string last_rv_;
};

TEST_F(ReflectorTest, PagesReachTheStoreAsTheyArrive) {
  // The first watch opens only after the listing is complete, so all pages are in once it is
  // counted.
  Run([&] { return lw_.WatchCount() >= 1; });
  EXPECT_EQ(store_.pages, (std::vector<size_t>{500, 500, 200}));
  EXPECT_EQ(store_.completed, 1);
  // Every listing is paged and at the latest version, so the server bounds
  // each answer.
  ASSERT_EQ(lw_.lists.size(), 3u);
  for (const auto& o : lw_.lists) {
    EXPECT_EQ(o.limit, 500);
    EXPECT_EQ(o.resource_version, "");
  }
  EXPECT_EQ(lw_.watches[0].resource_version, "100");
  EXPECT_TRUE(lw_.watches[0].allow_watch_bookmarks);
  ASSERT_TRUE(lw_.watches[0].timeout_seconds.has_value());
  // The minimum watch timeout keeps its default of five minutes, and each watch asks for between
  // that and twice that: 300 up to 600 seconds.
  EXPECT_GE(*lw_.watches[0].timeout_seconds, 300);
  EXPECT_LT(*lw_.watches[0].timeout_seconds, 600);
}

TEST_F(ReflectorTest, ExpiredContinueTokenStartsOverFromTheFirstPage) {
  lw_.expire_second_page_once = true;
  Run([&] { return lw_.WatchCount() >= 1; });
  // The first 500 is the page taken before the token expired; 500, 500 and 200 are the whole
  // listing taken again. Only that second pass completes, hence a single completion.
  EXPECT_EQ(store_.pages, (std::vector<size_t>{500, 500, 500, 200}));
  EXPECT_EQ(store_.completed, 1);
  EXPECT_EQ(log_.WithMessage("Pager::enforcing quorum read").size(), 1u);
}

TEST_F(ReflectorTest, WatchEventsTable) {
  // Differs from the expected pods in its kind alone, so only the kind check can refuse it.
  auto other_kind = Pod(7, "104");
  other_kind.SetKind("ConfigMap");
  lw_.watch_scripts.push_back({
      Ev(kube::kWatchAdded, Pod(1, "101")),
      Ev(kube::kWatchBookmark, Pod(0, "102")),
      Ev(kube::kWatchModified, Pod(1, "103")),
      Ev(kube::kWatchAdded, other_kind),  // skipped, version not taken
      Ev(kube::kWatchDeleted, Pod(1, "105")),
      Closed(),
  });
  // The second watch opens only after the first script has reached its Closed entry, so every
  // scripted event has been handled by then.
  Run([&] { return lw_.WatchCount() >= 2; });
  EXPECT_EQ(store_.ops, (std::vector<std::string>{"add p1", "update p1", "delete p1"}));
  // The bookmark advanced the version; the second watch resumes after the
  // last event without a relist.
  EXPECT_EQ(lw_.watches[1].resource_version, "105");
  EXPECT_EQ(store_.completed, 1);
  EXPECT_EQ(last_rv_, "105");
}

TEST_F(ReflectorTest, VeryShortWatchBacksOffAndResumes) {
  lw_.watch_scripts.push_back({Closed()});
  Run([&] { return lw_.WatchCount() >= 2; });
  EXPECT_EQ(store_.completed, 1);  // no relist
  // No event arrived to move the version on, so the second watch resumes from the version of the
  // listing.
  EXPECT_EQ(lw_.watches[1].resource_version, "100");
  auto closed = log_.Text();
  EXPECT_NE(closed.find("very short watch: /v1, Resource=pods"), std::string::npos) << closed;
}

TEST_F(ReflectorTest, ExpiredWatchRelists) {
  // The expiry comes as an ERROR event inside a successful result, not as a failed read, so the
  // loop has to look into the Status object to see that it must list again.
  lw_.watch_scripts.push_back(
      {Ev(kube::kWatchError, kube::Unstructured(Json{{"kind", "Status"},
                                                     {"apiVersion", "v1"},
                                                     {"code", 410},
                                                     {"reason", "Expired"},
                                                     {"message", "too old"}}))});
  Run([&] { return lw_.WatchCount() >= 2; });
  EXPECT_EQ(store_.completed, 2);
  // Two listings of three pages each.
  EXPECT_EQ(store_.pages.size(), 6u);
}

TEST(ReflectorStopTest, StopEndsABlockedListAtOnce) {
  // A list that blocks until its context ends: stopping the reflector
  // cancels it instead of leaving it running.
  kube::ListWatchSource lw;
  std::atomic<bool> list_started{false};
  std::atomic<bool> list_ended{false};
  lw.list_page = [&](const platform::Context& ctx,
                     const kube::ListOptions&) -> platform::Result<kube::UnstructuredList> {
    list_started = true;
    // Returns only when the context ends. If cancelling did not reach the context given to the
    // list, the join below would never return.
    ctx.Wait();
    list_ended = true;
    return ctx.Err();
  };
  lw.watch = [](const platform::Context&,
                const kube::ListOptions&) -> platform::Result<std::unique_ptr<kube::WatchStream>> {
    return platform::Status::Error("unused");
  };
  RecordingStore store;
  Reflector r("/v1, Resource=pods", lw, std::nullopt, &store, 0s, platform::log_::Logger(), Fast());
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  std::thread t([&, ctx = ctx] { r.Run(ctx); });
  // The result is not asserted here: a failed ASSERT would return while the thread is still
  // joinable, and destroying such a thread terminates the program. The check follows the join
  // instead.
  Eventually([&] { return list_started.load(); });
  cancel();
  t.join();
  ASSERT_TRUE(list_started);
  EXPECT_TRUE(list_ended);
  EXPECT_EQ(store.completed, 0);
}

TEST(ReflectorStopTest, AThrowOnTheListIsTheCyclesError) {
  kube::ListWatchSource lw;
  std::atomic<int> calls{0};
  lw.list_page = [&](const platform::Context&,
                     const kube::ListOptions&) -> platform::Result<kube::UnstructuredList> {
    ++calls;
    // An exception that left the thread's function would terminate the program. The loop has to
    // catch it, log its text and go on to another cycle, which the second call shows.
    throw std::runtime_error("boom");
  };
  RecordingStore store;
  platform::log_::testing::LogCapture log;
  Reflector r("/v1, Resource=pods", lw, std::nullopt, &store, 0s, log.logger(), Fast());
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  std::thread t([&, ctx = ctx] { r.Run(ctx); });
  EXPECT_TRUE(Eventually([&] { return calls >= 2; }));  // the next cycle lists again
  cancel();
  t.join();
  EXPECT_NE(log.Text().find("boom"), std::string::npos);
}

}  // namespace
}  // namespace agent::pkg::sync_agent::observer
