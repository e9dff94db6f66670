// The list-and-watch loop against a scripted source and a fake clock: what
// each rule does to the listings, the watches' versions, the reports and the
// back-off waits, with a listing and without, and with a listing streamed
// through a watch; the prefetch of the next page; and loops sharing a pool,
// one set of them against a loopback server that answers nothing.

#include "platform/kube/list_watch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/context/testing/eventually.h"
#include "platform/context/testing/fake_clock.h"
#include "platform/context/testing/running.h"
#include "platform/kube/client.h"
#include "platform/kube/errors.h"
#include "platform/kube/object_identity.h"
#include "platform/kube/testing/scripted_watch.h"
#include "platform/log/testing/log_capture.h"
#include "platform/thread/pool.h"

namespace platform::kube {
namespace {

using namespace std::chrono_literals;
using Events = testing::WatchScript;

Unstructured Pod(const std::string& name, const std::string& rv) {
  return Unstructured(
      Json{{"apiVersion", "v1"},
           {"kind", "Pod"},
           {"metadata", {{"name", name}, {"namespace", "ns"}, {"resourceVersion", rv}}}});
}

Result<std::optional<WatchEvent>> Ev(const std::string& type, Unstructured obj) {
  return std::optional<WatchEvent>(WatchEvent{type, std::move(obj)});
}
Result<std::optional<WatchEvent>> Closed() { return std::optional<WatchEvent>(); }
// An event whose pod the client could not decode: its identity only.
Result<std::optional<WatchEvent>> Undecodable(const std::string& type, const std::string& name,
                                              const std::string& rv) {
  ObjectIdentity id{
      .api_version = "v1", .kind = "Pod", .ns = "ns", .name = name, .resource_version = rv};
  WatchEvent ev(type, IdentityObject(id));
  ev.decode_error = UndecodableObjectError(id, Status::Error("too deep"));
  return std::optional<WatchEvent>(std::move(ev));
}
// The bookmark that ends the initial events of a streamed listing, at `rv`.
Result<std::optional<WatchEvent>> EndOfInitialEvents(const std::string& rv) {
  return Ev(kWatchBookmark,
            Unstructured(Json{{"apiVersion", "v1"},
                              {"kind", "Pod"},
                              {"metadata",
                               {{"resourceVersion", rv},
                                {"annotations", {{kInitialEventsEndAnnotation, "true"}}}}}}));
}
// What a server without streamed listings answers the request.
Status StreamedListingRefused() {
  return ErrorFromResponse(422,
                           Json{{"kind", "Status"},
                                {"code", 422},
                                {"reason", "Invalid"},
                                {"message",
                                 "sendInitialEvents is forbidden for watch unless the "
                                 "WatchList feature gate is enabled"}}
                               .dump(),
                           "application/json");
}
Result<std::optional<WatchEvent>> ErrorEvent(int code, const std::string& reason) {
  return Ev(kWatchError, Unstructured(Json{{"kind", "Status"},
                                           {"apiVersion", "v1"},
                                           {"code", code},
                                           {"reason", reason},
                                           {"message", reason}}));
}

Status Refused() {
  auto t = std::make_shared<TransportError>();
  t->connection_refused = true;
  return Status::Error("connection refused", t);
}

using testing::ScriptedWatch;

// One watch of a script: refused when `open` is an error, else its events;
// an unanswered one is answered only when its context ends.
struct OneWatch {
  Status open;
  Events events;
  bool unanswered = false;
};

// Lists `pages` pages of one pod each at version "10"; serves the watch
// scripts in turn, then watches that stay open.
struct Source {
  int pages = 1;
  bool expire_second_page_once = false;
  // Each page of the item listing tells of an item it skipped.
  bool undecodable_item = false;
  std::deque<OneWatch> watches;
  // Moved on past any open time-out while a request goes unanswered.
  std::shared_ptr<platform::testing::FakeClock> clock;
  // Set: the item listing may be streamed through a watch.
  std::shared_ptr<WatchListSupport> watch_list;

  std::mutex mu;
  int lists = 0;
  std::vector<std::string> watch_versions;

  Result<UnstructuredList> Page(const ListOptions& o) {
    std::lock_guard l(mu);
    int n = o.continue_token.empty() ? 0 : std::stoi(o.continue_token);
    if (n == 0) ++lists;
    if (n == 1 && expire_second_page_once) {
      expire_second_page_once = false;
      return ErrorFromStatusObject(
          Json{{"kind", "Status"}, {"code", 410}, {"reason", "Expired"}, {"message", "expired"}});
    }
    UnstructuredList page;
    page.items.push_back(Pod("p" + std::to_string(n), "10"));
    page.resource_version = "10";
    if (n + 1 < pages) page.continue_token = std::to_string(n + 1);
    return page;
  }

  ListWatchSource Paged() {
    ListWatchSource s;
    s.list_page = [this](const Context&, const ListOptions& o) { return Page(o); };
    s.watch = [this](const Context& ctx, const ListOptions& o) { return Watch(ctx, o); };
    return s;
  }

  // The same pages handed on item by item.
  ListWatchSource Items() {
    ListWatchSource s;
    s.list_items = [this](const Context&, ListOptions o,
                          const ItemFunc& item) -> Result<std::string> {
      while (true) {
        auto page = Page(o);
        if (!page.ok()) return page.status();
        for (auto& i : page->items) {
          if (Status st = item(i); !st.ok()) return st;
        }
        if (undecodable_item && o.on_undecodable) {
          ObjectIdentity id{.kind = "Pod", .ns = "ns", .name = "deep"};
          o.on_undecodable(IdentityObject(id),
                           UndecodableObjectError(id, Status::Error("too deep")));
        }
        if (page->continue_token.empty()) return page->resource_version;
        o.continue_token = page->continue_token;
      }
    };
    s.watch = [this](const Context& ctx, const ListOptions& o) { return Watch(ctx, o); };
    s.watch_list = watch_list;
    s.watch_list_key = "v1";
    return s;
  }

  // Lists nothing: the loop only watches.
  ListWatchSource WatchOnly() {
    ListWatchSource s;
    s.watch = [this](const Context& ctx, const ListOptions& o) { return Watch(ctx, o); };
    return s;
  }

  Result<std::unique_ptr<WatchStream>> Watch(const Context& ctx, const ListOptions& o) {
    OneWatch w;
    {
      std::lock_guard l(mu);
      // A streamed listing is noted as such when it asks what the server
      // requires of one.
      if (o.send_initial_events) {
        const bool valid = *o.send_initial_events && o.resource_version.empty() &&
                           o.resource_version_match == "NotOlderThan" && o.allow_watch_bookmarks;
        watch_versions.push_back(valid ? "streamed" : "streamed with bad options");
      } else {
        watch_versions.push_back(o.resource_version);
      }
      if (!watches.empty()) {
        w = std::move(watches.front());
        watches.pop_front();
      }
    }
    if (w.unanswered) {
      clock->Advance(std::chrono::hours(1));
      // Bounded, so that a loop that never gives the request up fails the
      // case instead of hanging it.
      if (!ctx.WaitFor(5s)) return Status::Error("answered after 5s");
      return ctx.Err();
    }
    if (!w.open.ok()) return w.open;
    return std::unique_ptr<WatchStream>(new ScriptedWatch(std::move(w.events), ctx));
  }

  size_t WatchCount() {
    std::lock_guard l(mu);
    return watch_versions.size();
  }
};

// Records what the loop hands over; skips ConfigMaps; stops once it has
// recorded `stop_at`, when set.
class RecordingStore : public ListWatchStore {
 public:
  std::string stop_at;

  void ListStarted() override { Record("started"); }
  Status ListItem(Unstructured& item) override {
    Record("item " + item.GetName());
    return Status();
  }
  Status ListPage(std::vector<Unstructured>& items) override {
    Record("page " + items.front().GetName());
    return Status();
  }
  void ListCompleted() override { Record("completed"); }
  void ListedUndecodable(const Unstructured& identity) override {
    Record("undecodable " + identity.GetName());
  }
  bool Watched(WatchEvent& e) override {
    if (e.object.GetKind() == "ConfigMap") return false;
    Record(e.type + " " + e.object.GetName());
    return true;
  }
  bool Stopped() override {
    std::lock_guard l(mu_);
    return !stop_at.empty() && !log_.empty() && log_.back() == stop_at;
  }
  void Record(std::string s) {
    std::lock_guard l(mu_);
    log_.push_back(std::move(s));
  }
  std::vector<std::string> Log() {
    std::lock_guard l(mu_);
    return log_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> log_;
};

// The two sets of rules in use: a cache's (a failed watch ends the cycle,
// the back-off starts over at a delivered event) and an observer's (the
// cycle outlives failed watches, the back-off starts over after a quiet
// spell).
ListWatchOptions CacheRules() {
  ListWatchOptions o;
  o.name = "pods";
  o.watch_failures = WatchFailurePolicy::kEndCycle;
  o.relist = RelistPolicy::kAtOnce;
  o.backoff_reset = BackoffReset::OnEvent();
  return o;
}
ListWatchOptions ObserverRules() {
  ListWatchOptions o;
  o.name = "pods";
  o.watch_failures = WatchFailurePolicy::kWatchAgain;
  o.relist = RelistPolicy::kAfterBackoff;
  o.backoff_reset = BackoffReset::AfterQuiet(150ms);
  return o;
}
// Watch-only rules: every failed watch past the first in a row and every
// watch that cannot be opened waits one constant delay plus its jitter (a
// draw of 0.5 of 30 %: 5.75 s), logged; a watch that ends having delivered
// nothing fails.
ListWatchOptions WatchOnlyRules() {
  ListWatchOptions o;
  o.name = "pods";
  o.watch_failures = WatchFailurePolicy::kWatchAgain;
  o.relist = RelistPolicy::kAfterBackoff;
  o.short_watch = std::chrono::steady_clock::duration::max();
  o.failed_watches_at_once = 1;
  o.watch_open_timeout = 3s;
  o.backoff = {.initial_interval = 5s, .multiplier = 1.0, .max_interval = 5s, .randomization = 0};
  o.backoff_jitter = 0.3;
  o.backoff_uniform = [] { return 0.5; };
  o.wait_log = "retry after ";
  return o;
}

struct Case {
  std::string name = {};
  ListWatchOptions options = {};
  bool items = false;
  // The item listing may be streamed through a watch.
  bool streamed = false;
  // No listing at all.
  bool watch_only = false;
  int pages = 1;
  bool expire_second_page_once = false;
  bool undecodable_item = false;
  std::vector<OneWatch> watches = {};
  // The store stops after recording this.
  std::string stop_at = {};
  // Expected.
  std::vector<std::string> store = {};
  std::vector<std::string> watch_versions = {};
  std::vector<std::chrono::milliseconds> sleeps = {};
  int reported = 0;
  // The listings begun (-1: not checked).
  int lists = -1;
  // Each logged wait: its text, ": ", its cause.
  std::vector<std::string> waits_logged = {};
  // Each object skipped as undecodable: what the loop told of it.
  std::vector<std::string> undecodable = {};
  // Run returns by itself (the store stopped it).
  bool ends = false;
};

// Failures name the case rather than dump its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ListWatchTableTest : public ::testing::TestWithParam<Case> {};

// Where a case runs: Run on a thread of its own, or Start on an executor
// of two threads, which every wait gives up while it lasts.
enum class Runner { kRun, kStartOnPool };

void RunCase(const Case& c, Runner runner) {
  Source src;
  src.pages = c.pages;
  src.expire_second_page_once = c.expire_second_page_once;
  src.undecodable_item = c.undecodable_item;
  if (c.streamed) src.watch_list = std::make_shared<WatchListSupport>();
  for (const auto& w : c.watches) src.watches.push_back(w);
  RecordingStore store;
  store.stop_at = c.stop_at;
  auto clock = std::make_shared<platform::testing::FakeClock>();
  src.clock = clock;
  ListWatchOptions o = c.options;
  o.clock = clock;
  log_::testing::LogCapture capture;
  if (!o.wait_log.empty()) o.log = capture.logger();
  std::mutex mu;
  std::vector<std::string> reported;
  o.on_error = [&](const Status& s) {
    std::lock_guard l(mu);
    reported.push_back(s.message());
  };
  std::vector<std::string> undecodable;
  o.on_undecodable = [&](const Status& s) {
    std::lock_guard l(mu);
    undecodable.push_back(s.message());
  };
  ListWatch loop(c.watch_only            ? src.WatchOnly()
                 : c.items || c.streamed ? src.Items()
                                         : src.Paged(),
                 &store, o);
  {
    std::atomic<bool> returned{false};
    std::optional<platform::testing::Running> run;
    std::optional<thread::Pool> pool;
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Ends a started loop and waits for it, also after a failed assertion.
    ScopeExit stop_started([&, cancel = cancel] {
      if (!pool) return;
      cancel();
      EXPECT_TRUE(platform::testing::Eventually([&] { return returned.load(); }));
    });
    if (runner == Runner::kRun) {
      run.emplace([&](const Context& ctx) {
        loop.Run(ctx);
        returned = true;
      });
    } else {
      pool.emplace(2);
      loop.Start(ctx, *pool, [&] { returned = true; });
    }
    if (c.ends) {
      EXPECT_TRUE(platform::testing::Eventually([&] { return returned.load(); }));
    } else {
      // The last watch expected is one that stays open: nothing follows it
      // but the events it delivers.
      EXPECT_TRUE(platform::testing::Eventually([&] {
        return src.WatchCount() >= c.watch_versions.size() && store.Log().size() >= c.store.size();
      }));
    }
  }
  EXPECT_EQ(store.Log(), c.store);
  EXPECT_EQ(src.watch_versions, c.watch_versions);
  std::vector<std::chrono::milliseconds> sleeps;
  for (auto d : clock->sleeps())
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
  EXPECT_EQ(sleeps, c.sleeps);
  std::vector<std::string> waits;
  for (const auto& r : capture.Records()) {
    if (r.value("level", "") == "warning") {
      waits.push_back(r.value("msg", "") + ": " + r.value("error", ""));
    }
  }
  EXPECT_EQ(waits, c.waits_logged);
  if (c.lists >= 0) {
    EXPECT_EQ(src.lists, c.lists);
  }
  std::lock_guard l(mu);
  EXPECT_EQ(static_cast<int>(reported.size()), c.reported) << ::testing::PrintToString(reported);
  EXPECT_EQ(undecodable, c.undecodable);
}

TEST_P(ListWatchTableTest, Runs) { RunCase(GetParam(), Runner::kRun); }

// The same rules with the loop's waits on callbacks instead of a thread.
TEST_P(ListWatchTableTest, RunsStartedOnASharedPool) { RunCase(GetParam(), Runner::kStartOnPool); }

const std::vector<std::string> kOneListing = {"started", "page p0", "completed"};

std::vector<std::string> Concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Two refused watches end cycles whose listings succeed (no progress), then
// a watch delivers an event and the next one ends at once.
std::vector<OneWatch> ShortWatchesAroundAnEvent() {
  return {{Refused(), {}},
          {Refused(), {}},
          {{}, {Ev(kWatchAdded, Pod("a", "11")), Closed()}},
          {{}, {Closed()}}};
}

// The short watches under cache rules that never reset the back-off: each
// wait doubles the last.
Case ShortWatchesWithoutTheEventReset() {
  Case c{.name = "ShortWatchesWaitLongerWithoutTheEventReset",
         .options = CacheRules(),
         .watches = ShortWatchesAroundAnEvent(),
         .store = Concat({kOneListing, kOneListing, kOneListing, {"ADDED a"}}),
         .watch_versions = {"10", "10", "10", "11", "11"},
         .sleeps = {100ms, 200ms, 400ms},
         .reported = 2};
  c.options.backoff_reset = BackoffReset::Never();
  return c;
}

// `c` over a policy that would randomize its waits: the loop's waits stay
// those of `c`, varied by `backoff_jitter` alone.
Case OverARandomizingPolicy(Case c) {
  c.name = "OnlyTheJitterSettingVariesTheWaits";
  c.options.backoff.randomization = 0.5;
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ListWatchTableTest,
    ::testing::Values(
        Case{.name = "BookmarkAdvancesTheVersion",
             .options = CacheRules(),
             .watches = {{{},
                          {Ev(kWatchAdded, Pod("a", "11")), Ev(kWatchBookmark, Pod("", "15")),
                           Closed()}}},
             .store = Concat({kOneListing, {"ADDED a", "BOOKMARK "}}),
             .watch_versions = {"10", "15"}},
        Case{.name = "SkippedEventLeavesTheVersion",
             .options = ObserverRules(),
             .watches = {{{},
                          {Ev(kWatchAdded, Pod("a", "11")),
                           Ev(kWatchAdded,
                              Unstructured(Json{{"kind", "ConfigMap"},
                                                {"metadata", {{"resourceVersion", "12"}}}})),
                           Closed()}}},
             .store = Concat({kOneListing, {"ADDED a"}}),
             .watch_versions = {"10", "11"}},
        // Objects the client could not decode: a change of one leaves the
        // store as it was, a deletion of a named one is taken; the next
        // watch resumes past them all.
        Case{.name = "UndecodableObjectsAreSkippedAloneUnderCacheRules",
             .options = CacheRules(),
             .watches = {{{},
                          {Ev(kWatchAdded, Pod("a", "11")), Undecodable(kWatchAdded, "deep", "12"),
                           Undecodable(kWatchModified, "deep", "13"),
                           Undecodable(kWatchDeleted, "deep", "14"),
                           Undecodable(kWatchDeleted, "", "15"), Ev(kWatchAdded, Pod("b", "16")),
                           Closed()}}},
             .store = Concat({kOneListing, {"ADDED a", "DELETED deep", "ADDED b"}}),
             .watch_versions = {"10", "16"},
             .undecodable =
                 {"cannot decode Pod ns/deep (apiVersion v1, resourceVersion 12): too deep",
                  "cannot decode Pod ns/deep (apiVersion v1, resourceVersion 13): too deep",
                  "cannot decode Pod ns/deep (apiVersion v1, resourceVersion 14): too deep",
                  "cannot decode Pod ns/(no name) (apiVersion v1, resourceVersion 15): "
                  "too deep"}},
        Case{.name = "AnUndecodableListedItemIsThere",
             .options = CacheRules(),
             .items = true,
             .undecodable_item = true,
             .store = {"started", "item p0", "undecodable deep", "completed"},
             .watch_versions = {"10"},
             .undecodable = {"cannot decode Pod ns/deep (resourceVersion unknown): too deep"}},
        Case{.name = "AnUndecodableLastEventMovesTheVersionUnderObserverRules",
             .options = ObserverRules(),
             .watches = {{{}, {Undecodable(kWatchModified, "deep", "12"), Closed()}}},
             .store = kOneListing,
             .watch_versions = {"10", "12"},
             .undecodable = {"cannot decode Pod ns/deep (apiVersion v1, resourceVersion 12): "
                             "too deep"}},
        Case{.name = "GoneAfterADeliveryRelistsAtOnce",
             .options = CacheRules(),
             .watches = {{{}, {Ev(kWatchAdded, Pod("a", "11")), ErrorEvent(410, "Expired")}}},
             .store = Concat({kOneListing, {"ADDED a"}, kOneListing}),
             .watch_versions = {"10", "10"}},
        // Every watch delivers and then expires: after the first relist
        // the cycles are reported and waited for, ever longer.
        Case{.name = "RepeatedGoneAfterADeliveryBacksOff",
             .options = CacheRules(),
             .watches = std::vector<OneWatch>(
                 4, {{}, {Ev(kWatchAdded, Pod("a", "11")), ErrorEvent(410, "Expired")}}),
             .store =
                 [] {
                   std::vector<std::string> s;
                   for (int i = 0; i < 4; ++i) s = Concat({s, kOneListing, {"ADDED a"}});
                   return Concat({s, kOneListing});
                 }(),
             .watch_versions = {"10", "10", "10", "10", "10"},
             .sleeps = {100ms, 200ms, 400ms},
             .reported = 3},
        // A watch that ends normally between two expiries is progress.
        Case{.name = "GoneAfterAWatchEndedNormallyRelistsAtOnceAgain",
             .options = CacheRules(),
             .watches = {{{}, {Ev(kWatchAdded, Pod("a", "11")), ErrorEvent(410, "Expired")}},
                         {{}, {Ev(kWatchAdded, Pod("a", "11")), Closed()}},
                         {{}, {Ev(kWatchAdded, Pod("a", "12")), ErrorEvent(410, "Expired")}}},
             .store = Concat(
                 {kOneListing, {"ADDED a"}, kOneListing, {"ADDED a", "ADDED a"}, kOneListing}),
             .watch_versions = {"10", "10", "11", "10"}},
        Case{.name = "GoneWithoutADeliveryIsReportedAndWaited",
             .options = CacheRules(),
             .watches = {{{}, {ErrorEvent(410, "Expired")}}},
             .store = Concat({kOneListing, kOneListing}),
             .watch_versions = {"10", "10"},
             .sleeps = {100ms},
             .reported = 1},
        Case{.name = "ExpiredWatchEndsAnObserverCycleQuietly",
             .options = ObserverRules(),
             .watches = {{{}, {Ev(kWatchAdded, Pod("a", "11")), ErrorEvent(410, "Expired")}}},
             .store = Concat({kOneListing, {"ADDED a"}, kOneListing}),
             .watch_versions = {"10", "10"},
             .sleeps = {100ms}},
        Case{.name = "FailedWatchEndsACacheCycle",
             .options = CacheRules(),
             .watches = {{{}, {ErrorEvent(500, "InternalError")}}},
             .store = Concat({kOneListing, kOneListing}),
             .watch_versions = {"10", "10"},
             .sleeps = {100ms},
             .reported = 1},
        Case{.name = "FailedWatchIsWatchedAgainByAnObserver",
             .options = ObserverRules(),
             .watches = {{{}, {Ev(kWatchAdded, Pod("a", "11")), ErrorEvent(500, "InternalError")}}},
             .store = Concat({kOneListing, {"ADDED a"}}),
             .watch_versions = {"10", "11"},
             .sleeps = {100ms}},
        Case{.name = "RefusedWatchIsOpenedAgainByAnObserver",
             .options = ObserverRules(),
             .watches = {{Refused(), {}}},
             .store = kOneListing,
             .watch_versions = {"10", "10"},
             .sleeps = {100ms}},
        Case{.name = "ShortWatchesWaitLongerUntilAnEventResets",
             .options = CacheRules(),
             .watches = ShortWatchesAroundAnEvent(),
             .store = Concat({kOneListing, kOneListing, kOneListing, {"ADDED a"}}),
             .watch_versions = {"10", "10", "10", "11", "11"},
             .sleeps = {100ms, 200ms, 100ms},
             .reported = 2},
        ShortWatchesWithoutTheEventReset(),
        OverARandomizingPolicy(ShortWatchesWithoutTheEventReset()),
        Case{.name = "BackOffStartsOverAfterAQuietSpell",
             .options = ObserverRules(),
             // Waits of 100 and 200: the third comes 200 after the second
             // began, more than the 150 that start it over.
             .watches = {{{}, {Closed()}}, {{}, {Closed()}}, {{}, {Closed()}}},
             .store = kOneListing,
             .watch_versions = {"10", "10", "10", "10"},
             .sleeps = {100ms, 200ms, 100ms}},
        Case{.name = "ExpiredContinueStartsTheListingOver",
             .options = ObserverRules(),
             .pages = 3,
             .expire_second_page_once = true,
             .store = {"started", "page p0", "started", "page p0", "page p1", "page p2",
                       "completed"},
             .watch_versions = {"10"}},
        Case{.name = "ItemsAreHandedOnOneByOne",
             .options = CacheRules(),
             .items = true,
             .pages = 2,
             .store = {"started", "item p0", "item p1", "completed"},
             .watch_versions = {"10"}},
        Case{.name = "ExpiredContinueOfAnItemListingIsACycleError",
             .options = CacheRules(),
             .items = true,
             .pages = 2,
             .expire_second_page_once = true,
             .store = {"started", "item p0", "started", "item p0", "item p1", "completed"},
             .watch_versions = {"10"},
             .sleeps = {100ms},
             .reported = 1},
        Case{.name = "StoreStopEndsTheLoop",
             .options = CacheRules(),
             .watches = {{{},
                          {Ev(kWatchAdded, Pod("a", "11")), Ev(kWatchAdded, Pod("b", "12")),
                           Closed()}}},
             .stop_at = "ADDED a",
             .store = Concat({kOneListing, {"ADDED a"}}),
             .watch_versions = {"10"},
             .ends = true}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Without a listing: the first watch starts from no version, each next one
// from the last delivered event's; the failures wait or not by the count.
INSTANTIATE_TEST_SUITE_P(
    WatchOnly, ListWatchTableTest,
    ::testing::Values(
        Case{.name = "ResumesFromTheLastEvent",
             .options = WatchOnlyRules(),
             .watch_only = true,
             .watches = {{{}, {Ev(kWatchAdded, Pod("a", "11")), Closed()}}},
             .store = {"ADDED a"},
             .watch_versions = {"", "11"}},
        Case{.name = "AnUnopenedWatchWaitsTheDelay",
             .options = WatchOnlyRules(),
             .watch_only = true,
             .watches = {{Status::Error("no route"), {}}, {Refused(), {}}},
             .watch_versions = {"", "", ""},
             .sleeps = {5750ms, 5750ms},
             .reported = 1,
             .waits_logged = {"retry after 5.75s: no route",
                              "retry after 5.75s: connection refused"}},
        Case{.name = "AnUnansweredRequestIsGivenUp",
             .options = WatchOnlyRules(),
             .watch_only = true,
             .watches = {{{}, {}, true}, {{}, {Ev(kWatchAdded, Pod("a", "11"))}}},
             .store = {"ADDED a"},
             .watch_versions = {"", ""},
             .sleeps = {5750ms},
             .reported = 1,
             .waits_logged = {"retry after 5.75s: watch request not answered within 3s"}},
        // Failed (an ERROR event after a delivery), failed (at once), empty
        // (waits), delivered, empty (at once again).
        Case{.name = "TheSecondFailedWatchInARowWaits",
             .options = WatchOnlyRules(),
             .watch_only = true,
             .watches = {{{}, {Ev(kWatchAdded, Pod("a", "11")), ErrorEvent(500, "InternalError")}},
                         {{}, {ErrorEvent(500, "InternalError")}},
                         {{}, {Closed()}},
                         {{}, {Ev(kWatchAdded, Pod("b", "12")), Closed()}},
                         {{}, {Closed()}}},
             .store = {"ADDED a", "ADDED b"},
             .watch_versions = {"", "11", "11", "11", "12", "12"},
             .sleeps = {5750ms, 5750ms},
             .waits_logged = {"retry after 5.75s: InternalError",
                              "retry after 5.75s: very short watch: pods: Unexpected watch "
                              "close - no items received"}},
        Case{.name = "AnExpiredVersionIsWatchedFromTheLatestState",
             .options = WatchOnlyRules(),
             .watch_only = true,
             .watches = {{{}, {Ev(kWatchAdded, Pod("a", "11")), ErrorEvent(410, "Expired")}}},
             .store = {"ADDED a"},
             .watch_versions = {"", ""}},
        Case{.name = "StoreStopEndsTheWatch",
             .options = WatchOnlyRules(),
             .watch_only = true,
             .watches = {{{}, {Ev(kWatchAdded, Pod("a", "11")), Ev(kWatchAdded, Pod("b", "12"))}}},
             .stop_at = "ADDED a",
             .store = {"ADDED a"},
             .watch_versions = {""},
             .ends = true}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A listing streamed through a watch: the initial events fill the store as
// a listing would, the watch goes on from the bookmark that ends them; a
// server that refuses or ignores the request is listed instead, and one that
// refused is not asked again.
Case Streamed(Case c) {
  c.options = ObserverRules();
  c.streamed = true;
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Streamed, ListWatchTableTest,
    ::testing::Values(
        Streamed({.name = "InitialEventsAreTheListingAndTheWatchGoesOn",
                  .watches = {{{},
                               {Ev(kWatchAdded, Pod("a", "5")), Ev(kWatchAdded, Pod("b", "6")),
                                EndOfInitialEvents("20"), Ev(kWatchModified, Pod("a", "21")),
                                Closed()}}},
                  .store = {"started", "item a", "item b", "completed", "MODIFIED a"},
                  .watch_versions = {"streamed", "21"},
                  .lists = 0}),
        Streamed(
            {.name = "AnUndecodableInitialEventIsListedAsThere",
             .watches = {{{},
                          {Ev(kWatchAdded, Pod("a", "5")), Undecodable(kWatchAdded, "deep", "6"),
                           Ev(kWatchAdded, Pod("b", "7")), EndOfInitialEvents("20"), Closed()}}},
             .store = {"started", "item a", "undecodable deep", "item b", "completed"},
             .watch_versions = {"streamed", "20"},
             .sleeps = {100ms},
             .lists = 0,
             .undecodable = {"cannot decode Pod ns/deep (apiVersion v1, resourceVersion 6): "
                             "too deep"}}),
        // The watch after it starts from the bookmark's version.
        Streamed({.name = "AnEmptyStreamedListing",
                  .watches = {{{}, {EndOfInitialEvents("20"), Closed()}}},
                  .store = {"started", "completed"},
                  .watch_versions = {"streamed", "20"},
                  .sleeps = {100ms},
                  .lists = 0}),
        // Refused, then a watch that expires ends the cycle: the next one
        // lists without asking again.
        Streamed({.name = "ARefusedStreamedListingListsFromThenOn",
                  .watches = {{StreamedListingRefused(), {}}, {{}, {ErrorEvent(410, "Expired")}}},
                  .store = {"started", "item p0", "completed", "started", "item p0", "completed"},
                  .watch_versions = {"streamed", "10", "10"},
                  .sleeps = {100ms},
                  .lists = 2}),
        // Cut short: this cycle lists, the next one streams again.
        Streamed({.name = "AStreamedListingCutShortListsThisCycle",
                  .watches = {{{}, {Ev(kWatchAdded, Pod("a", "5")), Closed()}},
                              {{}, {ErrorEvent(410, "Expired")}},
                              {{}, {EndOfInitialEvents("30")}}},
                  .store = {"started", "item a", "started", "item p0", "completed", "started",
                            "completed"},
                  .watch_versions = {"streamed", "10", "streamed"},
                  .sleeps = {100ms},
                  .lists = 1}),
        // A change or a plain bookmark before the end: the server watches
        // as usual, ignoring the request.
        Streamed({.name = "AChangeBeforeTheEndIsAnIgnoredRequest",
                  .watches = {{{},
                               {Ev(kWatchAdded, Pod("a", "5")), Ev(kWatchModified, Pod("a", "6"))}},
                              {{}, {ErrorEvent(410, "Expired")}}},
                  .store = {"started", "item a", "started", "item p0", "completed", "started",
                            "item p0", "completed"},
                  .watch_versions = {"streamed", "10", "10"},
                  .sleeps = {100ms},
                  .lists = 2}),
        Streamed({.name = "APlainBookmarkBeforeTheEndIsAnIgnoredRequest",
                  .watches = {{{}, {Ev(kWatchBookmark, Pod("", "7"))}}},
                  .store = {"started", "started", "item p0", "completed"},
                  .watch_versions = {"streamed", "10"},
                  .lists = 1}),
        // Expired within the initial events: streamed again at once, from
        // the start.
        Streamed({.name = "ExpiredInitialEventsStartOver",
                  .watches = {{{}, {Ev(kWatchAdded, Pod("a", "5")), ErrorEvent(410, "Expired")}},
                              {{},
                               {Ev(kWatchAdded, Pod("a", "5")), Ev(kWatchAdded, Pod("b", "6")),
                                EndOfInitialEvents("20")}}},
                  .store = {"started", "item a", "started", "item a", "item b", "completed"},
                  .watch_versions = {"streamed", "streamed"},
                  .lists = 0}),
        // Twice: the cycle's error, waited for; the next cycle streams.
        Streamed({.name = "ExpiredInitialEventsTwiceEndTheCycle",
                  .watches = {{{}, {ErrorEvent(410, "Gone")}},
                              {{}, {Ev(kWatchAdded, Pod("a", "5")), ErrorEvent(410, "Expired")}},
                              {{}, {Ev(kWatchAdded, Pod("a", "5")), EndOfInitialEvents("20")}}},
                  .store = {"started", "started", "item a", "started", "item a", "completed"},
                  .watch_versions = {"streamed", "streamed", "streamed"},
                  .sleeps = {100ms},
                  .reported = 1,
                  .lists = 0}),
        Streamed({.name = "StoreStopWithinTheInitialEventsEndsTheLoop",
                  .watches = {{{},
                               {Ev(kWatchAdded, Pod("a", "5")), Ev(kWatchAdded, Pod("b", "6")),
                                EndOfInitialEvents("20")}}},
                  .stop_at = "item a",
                  .store = {"started", "item a"},
                  .watch_versions = {"streamed"},
                  .ends = true})),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A server that sends no end of the initial events within the bound does
// not stream listings: the cycle lists, every loop sharing the support
// lists from then on, and the refusal is told once.
TEST(ListWatchStreamedTest, AQuietServerIsListedAndToldOnce) {
  auto clock = std::make_shared<platform::testing::FakeClock>();
  auto support = std::make_shared<WatchListSupport>();
  log_::testing::LogCapture capture;
  ListWatchOptions o = ObserverRules();
  o.clock = clock;
  o.log = capture.logger();
  o.initial_events_quiet = 30s;
  Source first;
  first.watch_list = support;
  first.watches.push_back({{}, {Ev(kWatchAdded, Pod("a", "5"))}});
  Source second;
  second.watch_list = support;
  RecordingStore first_store;
  RecordingStore second_store;
  ListWatch first_loop(first.Items(), &first_store, o);
  ListWatch second_loop(second.Items(), &second_store, o);
  platform::testing::Running run_first([&](const Context& ctx) { first_loop.Run(ctx); });
  // Waits for the server, within the bound: the item is in, no more.
  ASSERT_TRUE(platform::testing::Eventually(
      [&] { return first_store.Log().size() == 2 && clock->pending_timers() > 0; }));
  clock->Advance(29s);
  EXPECT_TRUE(platform::testing::Consistently([&] { return first.WatchCount() == 1; }, 50ms));
  clock->Advance(1s);
  ASSERT_TRUE(platform::testing::Eventually([&] { return first.WatchCount() == 2; }));
  EXPECT_TRUE(support->Refused("v1"));
  platform::testing::Running run_second([&](const Context& ctx) { second_loop.Run(ctx); });
  ASSERT_TRUE(platform::testing::Eventually([&] { return second.WatchCount() == 1; }));
  EXPECT_EQ(first_store.Log(),
            (std::vector<std::string>{"started", "item a", "started", "item p0", "completed"}));
  EXPECT_EQ(first.watch_versions, (std::vector<std::string>{"streamed", "10"}));
  EXPECT_EQ(second.watch_versions, (std::vector<std::string>{"10"}));
  EXPECT_EQ(second_store.Log(), (std::vector<std::string>{"started", "item p0", "completed"}));
  const auto told = capture.WithMessage(
      "The API server does not stream the initial state of v1 watches: listing instead");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].value("error", ""), "no end of the initial events after 30s without an event");
}

// Every form of 410, as an ERROR event of a watch and as the answer to the
// watch request, lists again in both sets of rules: watching the same
// version again would fail the same way.
std::vector<Case> ExpiredWatchCases() {
  struct Form {
    std::string name;
    Json status;
  };
  const Json expired = {{"kind", "Status"}, {"code", 410}, {"reason", "Expired"}};
  const Json gone = {{"kind", "Status"}, {"code", 410}, {"reason", "Gone"}};
  const Json no_reason = {{"kind", "Status"}, {"code", 410}, {"message", "too old"}};
  const std::vector<Form> forms = {{"Expired", expired}, {"Gone", gone}, {"NoReason", no_reason}};
  std::vector<Case> out;
  for (bool observer : {true, false}) {
    const std::string rules = observer ? "Observer" : "Cache";
    auto base = [&](std::string name) {
      Case c;
      c.name = rules + name;
      c.options = observer ? ObserverRules() : CacheRules();
      // An observer waits the back-off before it lists again; a cache whose
      // watch delivered lists again at once.
      if (observer) c.sleeps = {100ms};
      return c;
    };
    for (const Form& f : forms) {
      Case c = base("ErrorEvent" + f.name);
      c.watches = {
          {{}, {Ev(kWatchAdded, Pod("a", "11")), Ev(kWatchError, Unstructured(f.status))}}};
      c.store = Concat({kOneListing, {"ADDED a"}, kOneListing});
      c.watch_versions = {"10", "10"};
      out.push_back(c);
    }
    std::vector<std::pair<std::string, Status>> answers;
    for (const Form& f : forms) {
      answers.emplace_back(f.name, ErrorFromResponse(410, f.status.dump(), "application/json"));
    }
    answers.emplace_back("PlainText", ErrorFromResponse(410, "gone\n", "text/plain"));
    for (const auto& [name, err] : answers) {
      Case c = base("WatchAnswered" + name);
      // The first watch delivers and ends; the second is refused.
      c.watches = {{{}, {Ev(kWatchAdded, Pod("a", "11")), Closed()}}, {err, {}}};
      c.store = Concat({kOneListing, {"ADDED a"}, kOneListing});
      c.watch_versions = {"10", "11", "10"};
      out.push_back(c);
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Expired, ListWatchTableTest, ::testing::ValuesIn(ExpiredWatchCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.name;
                         });

// Three pages; counts the fetches begun and can hold the second page until
// its context ends.
struct PagedSource {
  std::mutex mu;
  std::condition_variable cv;
  int begun = 0;
  bool hold_second_page = false;
  bool held_page_ended = false;

  ListWatchSource Get() {
    ListWatchSource s;
    s.list_page = [this](const Context& ctx, const ListOptions& o) -> Result<UnstructuredList> {
      int n = o.continue_token.empty() ? 0 : std::stoi(o.continue_token);
      {
        std::lock_guard l(mu);
        ++begun;
        cv.notify_all();
      }
      if (n == 1 && hold_second_page) {
        ctx.Wait();
        std::lock_guard l(mu);
        held_page_ended = true;
        return ctx.Err();
      }
      UnstructuredList page;
      page.items.push_back(Pod("p" + std::to_string(n), "1"));
      page.resource_version = std::to_string(100 + n);
      if (n < 2) page.continue_token = std::to_string(n + 1);
      return page;
    };
    s.watch = [](const Context&, const ListOptions&) -> Result<std::unique_ptr<WatchStream>> {
      return Status::Error("unused");
    };
    return s;
  }
  // Whether fetch number `n` begins within a bound.
  bool WaitBegun(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 5s, [&] { return begun >= n; });
  }
};

// Hands each page to a function.
class PageStore : public ListWatchStore {
 public:
  explicit PageStore(std::function<Status(std::vector<Unstructured>&)> f) : f_(std::move(f)) {}
  Status ListPage(std::vector<Unstructured>& items) override { return f_(items); }
  bool Watched(WatchEvent&) override { return true; }

 private:
  std::function<Status(std::vector<Unstructured>&)> f_;
};

TEST(ListWatchPagesTest, NextPageIsFetchedWhileAPageIsHandedOn) {
  PagedSource src;
  std::vector<std::string> handed;
  std::vector<bool> next_under_way;
  PageStore store([&](std::vector<Unstructured>& items) {
    handed.push_back(items[0].GetName());
    if (handed.size() < 3) next_under_way.push_back(src.WaitBegun(handed.size() + 1));
    return Status();
  });
  ListWatchOptions o;
  o.name = "pods";
  ListWatch loop(src.Get(), &store, o);
  auto s = loop.ListAndWatch(Context::Background());
  EXPECT_EQ(s.message(), "unused");
  EXPECT_EQ(loop.resource_version(), "102");
  EXPECT_EQ(handed, (std::vector<std::string>{"p0", "p1", "p2"}));
  EXPECT_EQ(next_under_way, (std::vector<bool>{true, true}));
  EXPECT_EQ(src.begun, 3);
}

TEST(ListWatchPagesTest, AFailedPageEndsTheFetchUnderWay) {
  PagedSource src;
  src.hold_second_page = true;
  PageStore store([&](std::vector<Unstructured>&) {
    src.WaitBegun(2);
    return Status::Error("store refused the page");
  });
  ListWatchOptions o;
  o.name = "pods";
  ListWatch loop(src.Get(), &store, o);
  auto s = loop.ListAndWatch(Context::Background());
  EXPECT_EQ(s.message(), "failed to list pods: unable to sync list result: store refused the page");
  // Cancelled and waited for before the listing returned: nothing outlives
  // it.
  std::lock_guard l(src.mu);
  EXPECT_TRUE(src.held_page_ended);
}

// Holds its first watched event until released; records the others.
class HoldingStore : public ListWatchStore {
 public:
  bool Watched(WatchEvent& e) override {
    std::unique_lock l(mu_);
    if (hold_ && !held_) {
      held_ = true;
      cv_.notify_all();
      cv_.wait(l, [&] { return released_; });
    }
    names_.push_back(e.object.GetName());
    return true;
  }
  void Hold() { hold_ = true; }
  bool WaitHeld() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return held_; });
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  size_t Count() {
    std::lock_guard l(mu_);
    return names_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool held_ = false;
  bool released_ = false;
  std::vector<std::string> names_;
};

// A store that blocks holds the thread of its own step only: on a pool of
// two, another loop's events all arrive while it waits, and its own after.
TEST(ListWatchPoolTest, ABlockedStoreHoldsUpOnlyItsOwnLoop) {
  Source slow_src;
  slow_src.watches.push_back(
      {{}, {Ev(kWatchAdded, Pod("a", "11")), Ev(kWatchAdded, Pod("b", "12"))}});
  Source fast_src;
  Events many;
  for (int i = 0; i < 50; ++i) many.push_back(Ev(kWatchAdded, Pod("p" + std::to_string(i), "20")));
  fast_src.watches.push_back({{}, std::move(many)});
  HoldingStore slow_store;
  slow_store.Hold();
  HoldingStore fast_store;
  ListWatch slow(slow_src.WatchOnly(), &slow_store, CacheRules());
  ListWatch fast(fast_src.WatchOnly(), &fast_store, CacheRules());
  thread::Pool pool(2);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> ended{0};
  slow.Start(ctx, pool, [&] { ++ended; });
  ASSERT_TRUE(slow_store.WaitHeld());
  fast.Start(ctx, pool, [&] { ++ended; });
  EXPECT_TRUE(platform::testing::Eventually([&] { return fast_store.Count() == 50; }));
  EXPECT_EQ(slow_store.Count(), 0u);
  slow_store.Release();
  EXPECT_TRUE(platform::testing::Eventually([&] { return slow_store.Count() == 2; }));
  cancel();
  EXPECT_TRUE(platform::testing::Eventually([&] { return ended.load() == 2; }));
}

// Many loops waiting on quiet watches and on back-offs share two threads,
// and all end promptly with their context.
TEST(ListWatchPoolTest, ManyWaitingLoopsEndWithTheirContext) {
  constexpr int kLoops = 200;
  std::vector<std::unique_ptr<Source>> sources;
  std::vector<std::unique_ptr<RecordingStore>> stores;
  std::vector<std::unique_ptr<ListWatch>> loops;
  ListWatchOptions backing_off = CacheRules();
  backing_off.backoff = {.initial_interval = std::chrono::hours(1),
                         .multiplier = 1.0,
                         .max_interval = std::chrono::hours(1),
                         .randomization = 0};
  for (int i = 0; i < kLoops; ++i) {
    sources.push_back(std::make_unique<Source>());
    // Every other loop's watch is refused: it waits its hour-long back-off.
    if (i % 2 == 1) sources.back()->watches.push_back({Status::Error("refused"), {}});
    stores.push_back(std::make_unique<RecordingStore>());
    loops.push_back(std::make_unique<ListWatch>(sources.back()->Paged(), stores.back().get(),
                                                i % 2 == 1 ? backing_off : CacheRules()));
  }
  thread::Pool pool(2);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> ended{0};
  for (auto& l : loops) l->Start(ctx, pool, [&] { ++ended; });
  EXPECT_TRUE(platform::testing::Eventually([&] {
    for (auto& s : sources) {
      if (s->WatchCount() == 0) return false;
    }
    return true;
  }));
  EXPECT_EQ(ended.load(), 0);
  cancel();
  EXPECT_TRUE(platform::testing::Eventually([&] { return ended.load() == kLoops; }));
}

// A loopback listener that takes every connection and answers nothing.
class SilentServer {
 public:
  SilentServer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listen_, 16) != 0 || getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len)) {
      ADD_FAILURE() << "listening: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard l(mu_);
        held_.push_back(fd);
      }
    });
  }
  ~SilentServer() {
    // Ends the accept.
    shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listen_);
    for (int fd : held_) close(fd);
  }
  int port() const { return port_; }
  size_t accepted() {
    std::lock_guard l(mu_);
    return held_.size();
  }

 private:
  int listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port_ = 0;
  std::mutex mu_;
  std::vector<int> held_;
  std::thread thread_;
};

// Watches whose server takes the request and answers nothing wait for the
// answer without a thread: on a pool of two, three of them wait while
// another loop's events all arrive.
TEST(ListWatchPoolTest, WatchesWaitingForTheirAnswerHoldNoThread) {
  SilentServer silent;
  ClientConfig config;
  config.host = "http://127.0.0.1:" + std::to_string(silent.port());
  auto client = NewClient(config);
  ASSERT_TRUE(client.ok()) << client.status().message();
  ListWatchSource unanswered;
  unanswered.watch = [c = *client](const Context& ctx, const ListOptions& o) {
    return c->StartWatch(ctx, GroupVersionResource{"", "v1", "pods"}, "", o);
  };
  constexpr int kSilent = 3;
  std::vector<std::unique_ptr<HoldingStore>> stores;
  std::vector<std::unique_ptr<ListWatch>> loops;
  for (int i = 0; i < kSilent; ++i) {
    stores.push_back(std::make_unique<HoldingStore>());
    loops.push_back(std::make_unique<ListWatch>(unanswered, stores.back().get(), CacheRules()));
  }
  Source answered;
  Events many;
  for (int i = 0; i < 50; ++i) many.push_back(Ev(kWatchAdded, Pod("p" + std::to_string(i), "20")));
  answered.watches.push_back({{}, std::move(many)});
  HoldingStore answered_store;
  loops.push_back(std::make_unique<ListWatch>(answered.WatchOnly(), &answered_store, CacheRules()));
  thread::Pool pool(2);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> ended{0};
  for (int i = 0; i < kSilent; ++i) loops[i]->Start(ctx, pool, [&] { ++ended; });
  EXPECT_TRUE(platform::testing::Eventually([&] { return silent.accepted() == kSilent; }));
  loops.back()->Start(ctx, pool, [&] { ++ended; });
  EXPECT_TRUE(platform::testing::Eventually([&] { return answered_store.Count() == 50; }));
  EXPECT_EQ(ended.load(), 0);
  cancel();
  EXPECT_TRUE(platform::testing::Eventually([&] { return ended.load() == kSilent + 1; }));
}

}  // namespace
}  // namespace platform::kube
