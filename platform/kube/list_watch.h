#ifndef PLATFORM_KUBE_LIST_WATCH_H_
#define PLATFORM_KUBE_LIST_WATCH_H_

// The list-and-watch loop that keeps a store in step with one resource of
// the API server: it lists the resource into the store, then watches it from
// the listed version, handing on each change and resuming each new watch
// where the last one ended (bookmarks included); after an expired version,
// an error, or the end of a period it lists again, waiting a back-off
// between attempts. A source without a listing makes it a watch-only loop:
// each watch starts from the last delivered event's version (none at
// first). A source that can stream its listing (`watch_list`) hands the
// store each cycle's first state through a watch that begins with it, as a
// listing would, and goes on watching from there; a server that refuses or
// ignores that gets the listing instead. Each user's rules (page size,
// back-off, what a failed watch costs) are options; what the store keeps is
// the store's.
//
//   kube::ListWatch loop(source, &store, options);
//   loop.Run(ctx);  // until ctx ends or the store stops
//
// Or on an executor many loops share (loop.Start(ctx, pool, done)): the
// loop then holds a thread only while it lists, sends a watch request or
// hands an event to the store; a watch it waits on (for its answer or its
// events) and a back-off wait hold none.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/backoff/backoff.h"
#include "platform/context/clock.h"
#include "platform/context/context.h"
#include "platform/kube/client.h"
#include "platform/kube/list_stream.h"
#include "platform/kube/unstructured.h"
#include "platform/kube/watch_list_support.h"
#include "platform/log/logger.h"
#include "platform/status/status.h"
#include "platform/thread/task.h"

namespace platform::kube {

// Where the loop lists and watches. At most one of the two listings is set;
// with neither the loop only watches: from no version at first, then from
// the last delivered event's, and an expired version (410) empties it, so
// that the next watch starts from the server's latest state.
struct ListWatchSource {
  // One page of a listing. The loop follows the continue tokens and fetches
  // the next page while a page is handed on (on a thread of its own, so this
  // must not assume the caller's thread); an expired continue token starts
  // the listing over from the first page. Its pages' items skipped as
  // undecodable are not told to the store (a page may be fetched while the
  // store takes the one before).
  std::function<Result<UnstructuredList>(const Context&, const ListOptions&)> list_page;
  // A whole listing, handed on item by item as it arrives so that no page is
  // held whole; returns the version of the last page. The transport follows
  // the continue tokens.
  std::function<Result<std::string>(const Context&, const ListOptions&, const ItemFunc&)>
      list_items;
  // Opens one watch. The stream may be one whose answer has not come yet
  // (Client::StartWatch): the loop waits for it without holding a thread.
  std::function<Result<std::unique_ptr<WatchStream>>(const Context&, const ListOptions&)> watch;
  // With `list_items`: where the loop learns whether the server streams the
  // listing through `watch` (its initial events up to the bookmark that
  // ends them, then the changes), for `watch_list_key` (the group-version).
  // While the server has not refused it, each cycle takes its first state
  // so: ListStarted, each object as ListItem, ListCompleted, then the watch
  // goes on from the bookmark's version. The objects come one at a time,
  // each within the bound of a watch event (that of an item of a listing
  // read item by item), and the stream is paused while the store holds one
  // up, so no more is held than such a listing holds. A refusal (400 or 422
  // to the request; a change or a plain bookmark before the end; no end
  // within `initial_events_quiet`) lists the cycle and is remembered; a
  // watch cut short or not opened for another reason lists the cycle only;
  // an expired version within the initial events is met as an expired
  // listing is (RelistPolicy). Null: the loop lists.
  std::shared_ptr<WatchListSupport> watch_list;
  std::string watch_list_key;
};

// What the loop fills; called from one step of the loop at a time (the
// steps of a started loop run on its executor's threads, one after the
// other). A call may block (for room downstream, say): it holds the thread
// of the step, not the others of a shared executor.
class ListWatchStore {
 public:
  virtual ~ListWatchStore() = default;
  // A listing begins, or begins again; every object it holds follows.
  virtual void ListStarted() {}
  // One page of a paged listing (the items may be moved out).
  virtual Status ListPage(std::vector<Unstructured>& items);
  // One item of an item-by-item listing (it may be moved out).
  virtual Status ListItem(Unstructured& item);
  // An item of the listing, or an initial event of a streamed one, that
  // could not be decoded and is skipped: `identity` holds only what names
  // it. It is there all the same, so a store that drops at ListCompleted
  // what the listing did not hold keeps what it has of it.
  virtual void ListedUndecodable(const Unstructured& identity) { (void)identity; }
  // The listing since ListStarted ended complete: whatever it did not hold
  // is gone.
  virtual void ListCompleted() {}
  // A watch event other than ERROR (bookmarks included; it may be moved
  // out); the initial events of a streamed listing come as listed items
  // instead. False when the store skips it: then it neither counts as
  // delivered nor moves the version on. An event whose object could not be
  // decoded (`decode_error`) comes only as a DELETED that names the object:
  // what the store holds of it goes; one ADDED or MODIFIED leaves the store
  // as it was, and the version moves on past it all the same.
  virtual bool Watched(WatchEvent& event) = 0;
  // True once the store wants no more events: the loop ends after the
  // event just handed on.
  virtual bool Stopped() { return false; }
};

// What a failed, expired or refused watch does to its cycle: the two sets
// of rules in use. A watch that ends sooner than `short_watch` having
// delivered nothing is waited for (the back-off) and watched again under
// either.
enum class WatchFailurePolicy {
  // A cache's: the failure ends the cycle with its error.
  kEndCycle,
  // An observer's: the cycle waits the back-off and watches again from the
  // version reached, or, refused a connection, waits a back-off of its own
  // and opens it again; an expired version ends the cycle normally. Only a
  // watch that cannot be opened for another reason ends the cycle with its
  // error. Without a listing, a watch ended by an expired version is a
  // failed watch like any other, and a watch refused so one that cannot be
  // opened.
  kWatchAgain,
};

// When and how the loop lists again: the two sets of rules in use.
enum class RelistPolicy {
  // A cache's: a cycle ended by an expired version after one of its watches
  // delivered lists again at once, without waiting or reporting, unless the
  // cycle before it ended so too with no watch ended normally in between:
  // that one is reported and waited for like a failed cycle. A listing
  // refused for its version is the cycle's error like any other.
  kAtOnce,
  // An observer's: a cycle ended by an expired version is followed by the
  // back-off like any other; a listing refused for an expired or too large
  // version is tried once more at once; an event without a resource version
  // empties the version, so that the next watch starts from the server's
  // latest state.
  kAfterBackoff,
};

// When the loop's back-off starts over.
struct BackoffReset {
  enum class Kind { kNever, kOnEvent, kAfterQuiet };
  // Never: each wait grows from the last.
  static constexpr BackoffReset Never() { return {Kind::kNever, {}}; }
  // At the first event a cycle's watches deliver (a cache's).
  static constexpr BackoffReset OnEvent() { return {Kind::kOnEvent, {}}; }
  // Once `quiet` passed since the last wait (an observer's); zero: never.
  static constexpr BackoffReset AfterQuiet(std::chrono::steady_clock::duration quiet) {
    return {Kind::kAfterQuiet, quiet};
  }

  Kind kind = Kind::kNever;
  std::chrono::steady_clock::duration quiet{};
};

// How the loop behaves; the defaults are plain ones, each user sets its own.
struct ListWatchOptions {
  // Names the resource in errors and in the step log.
  std::string name;
  // Where the loop reports its steps; none when unset.
  std::optional<log_::Logger> log;
  // Objects per page asked of the server.
  int64_t page_size = 500;
  // An error of the listing reads this, the name, ": " and the cause.
  std::string list_error_prefix = "failed to list ";
  WatchFailurePolicy watch_failures = WatchFailurePolicy::kEndCycle;
  RelistPolicy relist = RelistPolicy::kAtOnce;
  // Each cycle ends after this, listing anew; zero for none.
  std::chrono::steady_clock::duration period{};
  // Each watch asks the server to end it after this, extended by a uniform
  // share of up to `watch_timeout_jitter` of it (in whole seconds).
  std::chrono::steady_clock::duration watch_timeout = std::chrono::minutes(5);
  double watch_timeout_jitter = 0;
  // A watch that ends sooner than this having delivered nothing is waited
  // for (the back-off) before the next one; duration::max() makes every
  // watch that ends having delivered nothing a failed one.
  std::chrono::steady_clock::duration short_watch = std::chrono::seconds(1);
  // Failed watches in a row (an ERROR event, a broken stream, a short
  // watch) that are watched again at once before the back-off applies to
  // the next; a watch that ends normally starts the count over, a watch
  // that cannot be opened leaves it. A single failure is often a server's
  // passing hiccup, a run of them is not.
  int failed_watches_at_once = 0;
  // The wait for the answer to each watch request; once it passes the
  // request is given up, a watch that cannot be opened ("watch request not
  // answered within <d>"). Zero: unbounded. A server that takes the request
  // and never answers would otherwise hold the loop for good.
  std::chrono::steady_clock::duration watch_open_timeout{};
  // The longest wait for the server within a streamed listing before the
  // bookmark that ends its initial events (the store's own time is not
  // counted): past it the server counts as one that does not stream
  // listings of the source's group-version, and the cycle lists. A server
  // that ignores the request sends no such bookmark. Zero: unbounded.
  std::chrono::steady_clock::duration initial_events_quiet = std::chrono::seconds(30);
  // The waits between attempts: each the policy's next nominal wait (its
  // randomization is not used) extended by a share of up to
  // `backoff_jitter` of it drawn from `backoff_uniform`, the one jitter of
  // the waits. A multiplier of 1 makes the waits constant.
  backoff::Policy backoff{.initial_interval = std::chrono::milliseconds(100),
                          .multiplier = 2.0,
                          .max_interval = std::chrono::seconds(30),
                          .randomization = 0};
  double backoff_jitter = 0;
  // The draws of the jitter, fixed in tests.
  backoff::UniformSource backoff_uniform = backoff::Uniform;
  BackoffReset backoff_reset = BackoffReset::Never();
  // A throw anywhere in a cycle becomes that cycle's error, this text
  // before the exception's; empty: throws are not caught.
  std::string exception_prefix;
  // When set, each wait is logged to `log` as a warning with its cause:
  // this text, then the wait ("retry after " gives "retry after 5.2s").
  std::string wait_log;
  // Told of the error that ended each cycle before `ctx` did.
  std::function<void(const Status&)> on_error;
  // Told of each object of a listing or a watch that the loop skips because
  // it could not be decoded (the error names it, never its content); the
  // loop goes on past it. Unset: an error record in `log`.
  std::function<void(const Status&)> on_undecodable;
  std::shared_ptr<Clock> clock = RealClock();
};

class ListWatch {
 public:
  // `store` must outlive the loop.
  ListWatch(ListWatchSource source, ListWatchStore* store, ListWatchOptions options);
  ListWatch(const ListWatch&) = delete;
  ListWatch& operator=(const ListWatch&) = delete;

  // Cycles until `ctx` ends or the store stops, waiting the back-off
  // between cycles.
  void Run(const Context& ctx);
  // Runs as Run does on `ex` and returns at once; `done` is posted to `ex`
  // once the loop has ended (after `ctx` ended or the store stopped). The
  // loop must not be destroyed before. Called at most once.
  void Start(const Context& ctx, thread::Executor& ex, std::function<void()> done);
  // One cycle: a listing (unless the source has none), then watches until
  // `ctx`, the store's stop, the period, an expired version or (a cycle
  // that ends at a failed watch) a failed watch ends it.
  Status ListAndWatch(const Context& ctx);
  // The version the next watch starts from: the listing's (empty without
  // one), then the last delivered event's.
  std::string resource_version() const;

 private:
  // One run of a back-off with the loop's reset and jitter rules.
  struct Wait {
    explicit Wait(const ListWatchOptions& o) : run(Nominal(o.backoff), o.clock) {}
    // `p` with exact waits: `backoff_jitter` alone varies them.
    static backoff::Policy Nominal(backoff::Policy p) {
      p.randomization = 0;
      return p;
    }
    backoff::BackOff run;
    std::optional<backoff::TimePoint> last;
  };

  // A watch on a context of its own, a child of the cycle's.
  struct OpenedWatch {
    Context ctx;
    CancelFunc cancel;
    std::unique_ptr<WatchStream> stream;
  };
  // How the initial events of a streamed listing ended.
  struct InitialEvents {
    enum class End {
      // The bookmark that ends them came: `version` is its.
      kComplete,
      // The cycle or the loop ended, or the store stopped.
      kStopped,
      // The server does not stream listings (`error` says why).
      kNotStreamed,
      // The watch ended or broke before them (`error`): the cycle lists.
      kCut,
      // An ERROR event or the store's failure (`error`).
      kFailed,
    };
    End end = End::kComplete;
    std::string version;
    Status error;
  };

  // Run's loop, ListAndWatch and the steps of a cycle that wait; every
  // Context& parameter lives in the awaiting caller's frame.
  thread::Task<Status> Loop(const Context& ctx);
  thread::Task<Status> Cycle(const Context& ctx);
  // Whether this cycle's first state is to come through a streamed listing.
  bool StreamsListing() const;
  // A streamed listing: its watch, open past the initial events (the store
  // has them, the version is the bookmark's); nullopt when the cycle is to
  // list instead; else the stop marker or the listing's error.
  thread::Task<Result<std::optional<OpenedWatch>>> ListThroughWatch(const Context& cycle);
  // Hands the initial events of `w` to the store up to the bookmark that
  // ends them.
  thread::Task<InitialEvents> TakeInitialEvents(const Context& cycle, OpenedWatch& w);
  // The server does not stream listings of the source's group-version
  // (`why`): noted, and told the first time.
  void NotStreamed(const Status& why);
  // Whether the source lists (else the loop only watches).
  bool Listing() const;
  // Whether `ctx` ended or the store stopped.
  bool Ended(const Context& ctx);
  Status List(const Context& cycle);
  // Pages of `list_page`, the next one fetched while one is handed on.
  Result<std::string> ListPages(const Context& ctx, ListOptions opts);
  Status HandlePage(UnstructuredList& page);
  // Watches, the first one `first` when set (a streamed listing's).
  thread::Task<Status> WatchUntilDone(const Context& ctx, const Context& cycle,
                                      std::optional<OpenedWatch> first);
  // OK when the watch ended normally (time-out, cycle end), the stop marker
  // when `ctx` ended or the store stopped, else the error that ended it.
  thread::Task<Status> Handle(const Context& ctx, const Context& cycle, WatchStream& w);
  // Opens a watch with `opts` on `watch_ctx`, a child of `cycle` that
  // `cancel_watch` ends, within the open time-out; the wait for the
  // server's answer holds no thread (see WatchStream::WhenOpened).
  thread::Task<Result<std::unique_ptr<WatchStream>>> OpenWatch(const Context& cycle,
                                                               const Context& watch_ctx,
                                                               const CancelFunc& cancel_watch,
                                                               const ListOptions& opts);
  ListOptions WatchOptions() const;
  // A watch that streams the listing from the server's latest state.
  ListOptions StreamedListOptions() const;
  // The next wait of `w`, logged; `cause` is what the wait log tells.
  Clock::duration NextWait(Wait& w, const Status& cause);
  void SetVersion(const std::string& rv);
  // Starts the back-off over, under BackoffReset::OnEvent.
  void ResetBackoffOnEvent();
  // Tells of an object skipped for `error`.
  void Undecodable(const Status& error);

  ListWatchSource source_;
  ListWatchStore* store_;
  ListWatchOptions options_;
  Wait backoff_;
  Wait refused_backoff_;
  // A started loop: its context and its run.
  Context started_ctx_ = Context::Background();
  std::optional<thread::Task<Status>> started_;
  // The loop's steps only (one at a time): a watch of the current cycle delivered an event.
  bool delivered_ = false;
  // The loop's steps only: the last cycle expired after a delivery and was
  // listed again at once (RelistPolicy::kAtOnce), and no watch since ended
  // normally having delivered.
  bool relisted_at_once_ = false;
  // The loop's steps only: the failed watches in a row watched again at once
  // (at most `failed_watches_at_once`).
  int failed_watches_ = 0;
  mutable std::mutex mu_;  // the version
  std::string resource_version_;
};

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_LIST_WATCH_H_
