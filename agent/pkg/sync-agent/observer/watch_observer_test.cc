// The watch observer's events over a scripted lister-watcher: RESYNC for
// listed objects, DELETED for objects gone from a complete relisting, and
// nothing more once stopped, even from a send that was waiting for room.

#include "agent/pkg/sync-agent/observer/watch_observer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/pkg/sync-agent/observer/testing/items_only_client.h"
#include "platform/context/testing/eventually.h"
#include "platform/kube/errors.h"
#include "platform/kube/testing/fake_client.h"

namespace agent::pkg::sync_agent::observer {
namespace {

namespace kube = platform::kube;
using kube::Json;
using namespace std::chrono_literals;

kube::Unstructured Pod(const std::string& name) {
  return kube::Unstructured(Json{
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata",
       {{"name", name}, {"namespace", "ns"}, {"uid", "u-" + name}, {"resourceVersion", "7"}}}});
}

class ExpiringWatch : public kube::WatchStream {
 public:
  platform::Result<std::optional<kube::WatchEvent>> Next() override {
    return std::optional<kube::WatchEvent>(kube::WatchEvent{
        kube::kWatchError,
        kube::Unstructured(Json{
            {"kind", "Status"}, {"code", 410}, {"reason", "Expired"}, {"message", "too old"}})});
  }
  void Stop() override {}
};

ReflectorOptions FastRetries() {
  ReflectorOptions o;
  o.backoff.initial_interval = 5ms;
  o.backoff.max_interval = 10ms;
  o.backoff_jitter = 0;
  return o;
}

// Lists `names` (a copy taken at each list); every watch expires at once.
// With `held`, every list after the first waits while `*held` (under `mu`)
// is true, so that a test changes `names` between two lists it knows of.
kube::ListWatchSource Listing(std::shared_ptr<std::vector<std::string>> names, std::mutex* mu,
                              const bool* held = nullptr) {
  kube::ListWatchSource lw;
  auto lists = std::make_shared<int>(0);
  lw.list_page = [names, mu, held, lists](
                     const platform::Context& ctx,
                     const kube::ListOptions&) -> platform::Result<kube::UnstructuredList> {
    std::unique_lock l(*mu);
    if (held != nullptr && (*lists)++ > 0) {
      while (*held && !ctx.Done()) {
        l.unlock();
        std::this_thread::sleep_for(1ms);
        l.lock();
      }
    }
    kube::UnstructuredList page;
    for (const auto& n : *names) page.items.push_back(Pod(n));
    page.resource_version = "9";
    return page;
  };
  lw.watch = [](const platform::Context&,
                const kube::ListOptions&) -> platform::Result<std::unique_ptr<kube::WatchStream>> {
    return std::unique_ptr<kube::WatchStream>(new ExpiringWatch());
  };
  return lw;
}

TEST(WatchObserverTest, ObjectsGoneFromARelistAreSentAsDeleted) {
  std::mutex mu;
  auto names = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"a", "b"});
  // The relists after the first wait until "a" is gone: one that came
  // before would send "a" again.
  bool held = true;
  auto events = std::make_shared<EventChannel>(1000);
  WatchObserver w(platform::log_::Logger(), {"", "v1", "pods"}, Listing(names, &mu, &held),
                  kube::GroupVersionKind{"", "v1", "Pod"}, 0s, events, FastRetries());
  std::thread t([&] { w.Start(); });
  auto next = [&] {
    auto e = events->Receive(platform::WithTimeout(platform::Context::Background(), 5s).first);
    EXPECT_TRUE(e.has_value());
    return e.value_or(SyncEvent{});
  };
  EXPECT_EQ(next().name, "a");
  auto b = next();
  EXPECT_EQ(b.event.event_type(), ingest::RESYNC);
  EXPECT_TRUE(b.event.resource_type().has_group());  // core group: present, empty
  {
    std::lock_guard l(mu);
    names->erase(names->begin());  // "a" deleted while no watch was open
    held = false;
  }
  bool deleted = false;
  for (int i = 0; i < 20 && !deleted; ++i) {
    auto e = next();
    if (e.event.event_type() == ingest::DELETED) {
      deleted = true;
      auto obj = Json::parse(e.event.object_json());
      EXPECT_EQ(
          obj,
          (Json{{"apiVersion", "v1"},
                {"kind", "Pod"},
                {"metadata",
                 {{"name", "a"}, {"namespace", "ns"}, {"uid", "u-a"}, {"resourceVersion", "7"}}}}));
    } else {
      EXPECT_EQ(e.name, "b");
    }
  }
  EXPECT_TRUE(deleted);
  w.Stop();
  t.join();
}

TEST(WatchObserverTest, AStoppedObserverSendsNothingMore) {
  std::mutex mu;
  auto names = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"a", "b", "c"});
  auto events = std::make_shared<EventChannel>(1);  // full after one event
  WatchObserver w(platform::log_::Logger(), {"", "v1", "pods"}, Listing(names, &mu), std::nullopt,
                  0s, events, FastRetries());
  std::thread t([&] { w.Start(); });
  platform::testing::Eventually([&] { return events->size() != 0; }, 1s);
  // The second send now waits for room.
  EXPECT_TRUE(platform::testing::Consistently([&] { return events->size() == 1; }, 20ms));
  w.Stop();
  t.join();  // the waiting send gave up
  EXPECT_EQ(events->size(), 1u);
  events->TryReceive();
  EXPECT_TRUE(platform::testing::Consistently([&] { return events->size() == 0; }, 20ms));
  EXPECT_EQ(events->size(), 0u);
}

// A watch that stays open until its context ends.
class OpenWatch : public kube::WatchStream {
 public:
  explicit OpenWatch(const platform::Context& ctx) : ctx_(ctx) {}
  platform::Result<std::optional<kube::WatchEvent>> Next() override {
    while (!ctx_.Done() && !stopped_) ctx_.WaitFor(5ms);
    return std::optional<kube::WatchEvent>();
  }
  void Stop() override { stopped_ = true; }

 private:
  platform::Context ctx_;
  std::atomic<bool> stopped_{false};
};

// Events of large objects fill a channel bounded by bytes long before its
// count: the observer waits for room, and every event still comes, in
// order.
TEST(WatchObserverTest, EventsOfLargeObjectsWaitForRoomByBytes) {
  constexpr size_t kObjectBytes = 1 << 20;
  constexpr size_t kBound = 3 << 20;
  kube::ListWatchSource lw;
  lw.list_page = [](const platform::Context&,
                    const kube::ListOptions&) -> platform::Result<kube::UnstructuredList> {
    kube::UnstructuredList page;
    for (int i = 0; i < 10; ++i) {
      auto p = Pod("p" + std::to_string(i));
      p.content()["metadata"]["annotations"] = {{"blob", std::string(kObjectBytes, 'x')}};
      page.items.push_back(std::move(p));
    }
    page.resource_version = "9";
    return page;
  };
  lw.watch = [](const platform::Context& ctx,
                const kube::ListOptions&) -> platform::Result<std::unique_ptr<kube::WatchStream>> {
    return std::unique_ptr<kube::WatchStream>(std::make_unique<OpenWatch>(ctx));
  };
  auto events = std::make_shared<EventChannel>(1000, kBound, EventBytes);
  WatchObserver w(platform::log_::Logger(), {"", "v1", "pods"}, std::move(lw), std::nullopt, 0s,
                  events, FastRetries());
  std::thread t([&] { w.Start(); });
  platform::testing::Eventually([&] { return events->size() >= 2; }, 2s);
  // The next send now waits for room.
  EXPECT_TRUE(platform::testing::Consistently([&] { return events->size() == 2; }, 50ms));
  EXPECT_EQ(events->size(), 2u);
  EXPECT_GT(events->bytes(), 2 * kObjectBytes);
  EXPECT_LE(events->bytes(), kBound);
  for (int i = 0; i < 10; ++i) {
    auto e = events->Receive(platform::WithTimeout(platform::Context::Background(), 5s).first);
    ASSERT_TRUE(e.has_value()) << i;
    EXPECT_EQ(e->name, "p" + std::to_string(i));
  }
  w.Stop();
  t.join();
}

// An expired continue token starts the listing over: an object that only
// the older snapshot's first page held is gone, and is sent as DELETED.
TEST(WatchObserverTest, ARestartedListingForgetsTheOlderSnapshot) {
  std::atomic<int> first_pages{0}, watches{0};
  kube::ListWatchSource lw;
  lw.list_page = [&](const platform::Context&,
                     const kube::ListOptions& o) -> platform::Result<kube::UnstructuredList> {
    if (!o.continue_token.empty()) {
      return kube::ErrorFromStatusObject(
          Json{{"kind", "Status"}, {"code", 410}, {"reason", "Expired"}, {"message", "expired"}});
    }
    kube::UnstructuredList page;
    page.resource_version = "9";
    switch (++first_pages) {
      case 1:  // the first listing, complete
        page.items = {Pod("a"), Pod("b")};
        break;
      case 2:  // the older snapshot, whose next page has expired
        page.items = {Pod("a")};
        page.continue_token = "next";
        break;
      default:  // the fresh listing: "a" was deleted meanwhile
        page.items = {Pod("b")};
    }
    return page;
  };
  lw.watch = [&](const platform::Context& ctx,
                 const kube::ListOptions&) -> platform::Result<std::unique_ptr<kube::WatchStream>> {
    // The first watch expires, so the second listing follows; later ones
    // stay open, so no third listing comes to the rescue.
    if (watches++ == 0) return std::unique_ptr<kube::WatchStream>(new ExpiringWatch());
    return std::unique_ptr<kube::WatchStream>(std::make_unique<OpenWatch>(ctx));
  };
  auto events = std::make_shared<EventChannel>(1000);
  WatchObserver w(platform::log_::Logger(), {"", "v1", "pods"}, std::move(lw),
                  kube::GroupVersionKind{"", "v1", "Pod"}, 0s, events, FastRetries());
  std::thread t([&] { w.Start(); });
  bool deleted = false;
  for (int i = 0; i < 10 && !deleted; ++i) {
    auto e = events->Receive(platform::WithTimeout(platform::Context::Background(), 5s).first);
    if (!e) break;
    deleted = e->event.event_type() == ingest::DELETED && e->name == "a";
  }
  EXPECT_TRUE(deleted);
  w.Stop();
  t.join();
}

// The observer over the API client lists item by item, never a page whole.
TEST(WatchObserverTest, ListsThroughTheClientItemByItem) {
  const kube::GroupVersionResource pods{"", "v1", "pods"};
  auto fake = std::make_shared<testing::ItemsOnlyClient>();
  fake->Serve(pods, "Pod", true);
  for (const char* n : {"a", "b"}) fake->Seed(pods, Pod(n));
  auto events = std::make_shared<EventChannel>(1000);
  WatchObserver w(platform::log_::Logger(), pods, nullptr, fake, std::chrono::hours(1), events,
                  FastRetries());
  std::thread t([&] { w.Start(); });
  std::vector<std::string> names;
  for (int i = 0; i < 2; ++i) {
    auto e = events->Receive(platform::WithTimeout(platform::Context::Background(), 5s).first);
    // Stopped and joined below even when nothing comes.
    if (!e.has_value()) break;
    EXPECT_EQ(e->event.event_type(), ingest::RESYNC);
    names.push_back(e->name);
  }
  w.Stop();
  t.join();
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace agent::pkg::sync_agent::observer
