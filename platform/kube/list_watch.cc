#include "platform/kube/list_watch.h"

#include <atomic>
#include <future>
#include <utility>

#include "platform/backoff/jitter.h"
#include "platform/duration/duration.h"
#include "platform/kube/errors.h"
#include "platform/kube/short_watch.h"
#include "platform/status/catch.h"
#include "platform/thread/wait.h"

namespace platform::kube {
namespace {

// What Handle returns when the loop's context ended.
const Status& StopRequested() {
  static const Status* s = new Status(Status::Error("stop requested"));
  return *s;
}

// The detail of a watch that ended at once having delivered nothing.
class ShortWatchError : public ErrorDetail {};

// The error of a short watch of `name` under the bound `within`.
Status ShortWatchStatus(const std::string& name, std::chrono::steady_clock::duration within) {
  const char* what = within == std::chrono::steady_clock::duration::max()
                         ? "no items received"
                         : "watch lasted less than a second and no items received";
  return Status::Error("very short watch: " + name + ": Unexpected watch close - " + what,
                       std::make_shared<ShortWatchError>());
}

}  // namespace

Status ListWatchStore::ListPage(std::vector<Unstructured>& items) {
  for (auto& item : items) {
    if (Status s = ListItem(item); !s.ok()) return s;
  }
  return Status();
}

Status ListWatchStore::ListItem(Unstructured&) { return Status(); }

ListWatch::ListWatch(ListWatchSource source, ListWatchStore* store, ListWatchOptions options)
    : source_(std::move(source)),
      store_(store),
      options_(std::move(options)),
      backoff_(options_),
      refused_backoff_(options_) {}

std::string ListWatch::resource_version() const {
  std::lock_guard<std::mutex> l(mu_);
  return resource_version_;
}

void ListWatch::SetVersion(const std::string& rv) {
  std::lock_guard<std::mutex> l(mu_);
  resource_version_ = rv;
}

bool ListWatch::Listing() const { return source_.list_page || source_.list_items; }

bool ListWatch::StreamsListing() const {
  return source_.list_items && source_.watch && source_.watch_list &&
         !source_.watch_list->Refused(source_.watch_list_key);
}

bool ListWatch::Ended(const Context& ctx) { return ctx.Done() || store_->Stopped(); }

Clock::duration ListWatch::NextWait(Wait& w, const Status& cause) {
  auto now = options_.clock->Now();
  const BackoffReset& reset = options_.backoff_reset;
  if (reset.kind == BackoffReset::Kind::kAfterQuiet &&
      reset.quiet > std::chrono::steady_clock::duration::zero() && w.last &&
      now - *w.last > reset.quiet) {
    w.run.Reset();
  }
  w.last = now;
  // The policy never gives up: no bound on retries or time.
  auto d = w.run.Next().value_or(options_.backoff.max_interval);
  if (options_.backoff_jitter > 0) {
    d = backoff::Jitter(d, options_.backoff_jitter, options_.backoff_uniform());
  }
  if (options_.log && !options_.wait_log.empty()) {
    const log_::Logger l = cause.ok() ? *options_.log : options_.log->WithError(cause);
    l.Warnf("%s%s", options_.wait_log.c_str(), duration::FormatDuration(d).c_str());
  }
  return d;
}

void ListWatch::ResetBackoffOnEvent() {
  if (options_.backoff_reset.kind != BackoffReset::Kind::kOnEvent) return;
  backoff_.run.Reset();
  backoff_.last.reset();
}

void ListWatch::Undecodable(const Status& error) {
  if (options_.on_undecodable) {
    options_.on_undecodable(error);
  } else if (options_.log) {
    options_.log->WithError(error).Errorf("Skipped an object of %s that cannot be decoded",
                                          options_.name.c_str());
  }
}

void ListWatch::Run(const Context& ctx) {
  // Always OK: each cycle's error goes to on_error.
  thread::RunInline(Loop(ctx)).IgnoreError();
}

void ListWatch::Start(const Context& ctx, thread::Executor& ex, std::function<void()> done) {
  started_ctx_ = ctx;
  started_.emplace(Loop(started_ctx_));
  started_->Start(ex, std::move(done));
}

Status ListWatch::ListAndWatch(const Context& ctx) { return thread::RunInline(Cycle(ctx)); }

thread::Task<Status> ListWatch::Loop(const Context& ctx) {
  while (!Ended(ctx)) {
    delivered_ = false;
    Status s;
    if (options_.exception_prefix.empty()) {
      s = co_await Cycle(ctx);
    } else {
      // A throw in a step of the cycle comes out of its co_await here.
      try {
        s = co_await Cycle(ctx);
      } catch (...) {
        s = ErrorFromCurrentException({.prefix = options_.exception_prefix});
      }
    }
    const bool expired_after_delivery =
        !ctx.Done() && options_.relist == RelistPolicy::kAtOnce && delivered_ && IsGone(s);
    if (expired_after_delivery && !relisted_at_once_) {
      relisted_at_once_ = true;
      continue;
    }
    // Expired again since that relist, with no watch ended normally in
    // between: a server that delivers and then expires every watch would
    // otherwise be listed over and over, so this one is told and waits the
    // back-off like a failed cycle. Any other end starts the count over.
    if (!expired_after_delivery) relisted_at_once_ = false;
    // A cycle ended by `ctx` ends quietly; what failed on its own (a throw
    // included) is told even then.
    if (!s.ok() && options_.on_error) options_.on_error(s);
    if (Ended(ctx)) co_return Status();
    // A list that succeeds while its watch is refused or ends at once is no
    // progress: the back-off starts afresh only by its own rules.
    co_await thread::SleepFor(ctx, *options_.clock, NextWait(backoff_, s));
  }
  co_return Status();
}

thread::Task<Status> ListWatch::Cycle(const Context& ctx) {
  if (options_.log) {
    if (Listing()) {
      options_.log->Infof("Listing and watching %s", options_.name.c_str());
    } else {
      options_.log->Infof("Watching %s", options_.name.c_str());
    }
  }
  auto [cycle, cancel] = options_.period > std::chrono::steady_clock::duration::zero()
                             ? WithTimeout(ctx, options_.period)
                             : WithCancel(ctx);
  CancelOnExit cancel_at_exit(cancel);
  std::optional<OpenedWatch> first;
  if (StreamsListing()) {
    auto streamed = co_await ListThroughWatch(cycle);
    if (!streamed.ok()) {
      co_return streamed.status() == StopRequested() ? Status() : streamed.status();
    }
    first = std::move(*streamed);
  }
  if (Listing() && !first) {
    if (Status s = List(cycle); !s.ok()) co_return s == StopRequested() ? Status() : s;
  }
  co_return co_await WatchUntilDone(ctx, cycle, std::move(first));
}

ListOptions ListWatch::StreamedListOptions() const {
  ListOptions opts = WatchOptions();
  // No version with NotOlderThan: the state at least as new as the
  // server's latest when the request came, as a listing at no version.
  opts.resource_version.clear();
  opts.resource_version_match = "NotOlderThan";
  opts.send_initial_events = true;
  return opts;
}

void ListWatch::NotStreamed(const Status& why) {
  if (!source_.watch_list->Refuse(source_.watch_list_key) || !options_.log) return;
  options_.log->WithError(why).Infof(
      "The API server does not stream the initial state of %s watches: listing instead",
      source_.watch_list_key.c_str());
}

thread::Task<Result<std::optional<ListWatch::OpenedWatch>>> ListWatch::ListThroughWatch(
    const Context& cycle) {
  for (bool again = false;; again = true) {
    auto [watch_ctx, cancel_watch] = WithCancel(cycle);
    OpenedWatch w{watch_ctx, cancel_watch, nullptr};
    // Every way out but the one that hands the watch on ends it.
    auto end = [&w] {
      if (w.stream) w.stream->Stop();
      w.cancel();
    };
    auto opened = co_await OpenWatch(cycle, watch_ctx, cancel_watch, StreamedListOptions());
    if (!opened.ok()) {
      end();
      if (cycle.Done()) co_return StopRequested();
      // A server without streamed listings refuses the request's
      // parameters (400 or 422). Anything else is the listing's to meet.
      if (IsBadRequest(opened.status()) || IsInvalid(opened.status())) {
        NotStreamed(opened.status());
      } else if (options_.log) {
        options_.log->WithError(opened.status())
            .Infof("Streamed listing of %s not opened: listing instead", options_.name.c_str());
      }
      co_return std::optional<OpenedWatch>();
    }
    w.stream = std::move(*opened);
    store_->ListStarted();
    InitialEvents got = co_await TakeInitialEvents(cycle, w);
    // Stopped or out of time: the cycle ends quietly, whatever the store
    // made of it.
    if (Ended(cycle)) got.end = InitialEvents::End::kStopped;
    switch (got.end) {
      case InitialEvents::End::kComplete:
        store_->ListCompleted();
        SetVersion(got.version);
        if (options_.log) {
          options_.log->Debugf(
              "************* Streamed list::updating resourceVersion = %s for type %s ********** ",
              got.version.c_str(), options_.name.c_str());
        }
        co_return std::optional<OpenedWatch>(std::move(w));
      case InitialEvents::End::kStopped:
        end();
        co_return StopRequested();
      case InitialEvents::End::kNotStreamed:
        end();
        NotStreamed(got.error);
        co_return std::optional<OpenedWatch>();
      case InitialEvents::End::kCut:
        end();
        if (options_.log) {
          options_.log->WithError(got.error).Infof(
              "Streamed listing of %s cut short: listing instead", options_.name.c_str());
        }
        co_return std::optional<OpenedWatch>();
      case InitialEvents::End::kFailed:
        end();
        // As a listing refused for its version: once more at once, then
        // the cycle's error.
        if (!again && options_.relist == RelistPolicy::kAfterBackoff &&
            (IsGone(got.error) || IsTooLargeResourceVersion(got.error))) {
          continue;
        }
        co_return Status::Wrap(options_.list_error_prefix + options_.name + ": ", got.error);
    }
  }
}

thread::Task<ListWatch::InitialEvents> ListWatch::TakeInitialEvents(const Context& cycle,
                                                                    OpenedWatch& w) {
  using End = InitialEvents::End;
  auto outcome = [](End end, Status error = Status(), std::string version = "") {
    InitialEvents out;
    out.end = end;
    out.error = std::move(error);
    out.version = std::move(version);
    return out;
  };
  const auto bound = options_.initial_events_quiet;
  const bool bounded = bound > std::chrono::steady_clock::duration::zero();
  while (true) {
    // Each wait for the server is bounded: its end gives the watch up.
    auto quiet = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::pair<Context, CancelFunc>> timer;
    std::optional<DoneRegistration> on_timer;
    if (bounded) {
      timer.emplace(options_.clock->Timer(cycle, bound));
      on_timer.emplace(timer->first.OnDone([quiet, cycle, cancel = w.cancel] {
        if (cycle.Done()) return;
        *quiet = true;
        cancel();
      }));
    }
    co_await thread::Suspend(
        [&w](std::function<void()> ready) { w.stream->WhenReady(std::move(ready)); });
    // Unregistered before the timer is released, which would call it.
    on_timer.reset();
    if (timer) timer->second();
    auto ev = w.stream->Next();
    if (Ended(cycle)) co_return outcome(End::kStopped);
    if (*quiet) {
      co_return outcome(End::kNotStreamed,
                        Status::Error("no end of the initial events after " +
                                      duration::FormatDuration(bound) + " without an event"));
    }
    if (!ev.ok()) co_return outcome(End::kCut, ev.status());
    if (!ev->has_value()) {
      co_return outcome(End::kCut, Status::Error("the watch ended before its initial events"));
    }
    WatchEvent& e = **ev;
    if (e.type == kWatchAdded && !e.decode_error.ok()) {
      Undecodable(e.decode_error);
      store_->ListedUndecodable(e.object);
      if (store_->Stopped()) co_return outcome(End::kStopped);
      continue;
    }
    if (e.type == kWatchAdded) {
      if (Status s = store_->ListItem(e.object); !s.ok()) {
        co_return outcome(End::kFailed, s);
      }
      if (store_->Stopped()) co_return outcome(End::kStopped);
      continue;
    }
    if (e.type == kWatchError) {
      co_return outcome(End::kFailed, ErrorFromStatusObject(e.object.content()));
    }
    const Json* end_mark = e.object.Field({"metadata", "annotations", kInitialEventsEndAnnotation});
    if (e.type == kWatchBookmark && end_mark != nullptr && end_mark->is_string() &&
        end_mark->get<std::string>() == "true") {
      co_return outcome(End::kComplete, Status(), e.object.GetResourceVersion());
    }
    // A server that ignores the request watches as usual: a change or a
    // plain bookmark before the end of the initial events.
    co_return outcome(End::kNotStreamed, Status::Error("a " + e.type +
                                                       " event came before the end of the "
                                                       "initial events"));
  }
}

Status ListWatch::HandlePage(UnstructuredList& page) {
  if (options_.log) options_.log->Debugf("ExtractList::got %zu items", page.items.size());
  if (Status s = store_->ListPage(page.items); !s.ok()) {
    if (options_.log)
      options_.log->WithError(s).Error("Store::Replace::unable to sync list result");
    return Status::Wrap("unable to sync list result: ", s);
  }
  return Status();
}

Status ListWatch::List(const Context& cycle) {
  // Every listing asks for pages at the latest version: the API server
  // ignores the page size at version "0" and at a known version serves the
  // whole list at once, and an unbounded answer is held whole in memory.
  ListOptions opts;
  opts.limit = options_.page_size;
  auto list = [&]() -> Result<std::string> {
    store_->ListStarted();
    if (source_.list_page) return ListPages(cycle, opts);
    // Told on the loop's step, as the items are.
    ListOptions items = opts;
    items.on_undecodable = [this](const Unstructured& identity, const Status& error) {
      Undecodable(error);
      store_->ListedUndecodable(identity);
    };
    return source_.list_items(cycle, items,
                              [this](Unstructured& item) { return store_->ListItem(item); });
  };
  auto rv = list();
  if (!rv.ok() && options_.relist == RelistPolicy::kAfterBackoff &&
      (IsResourceExpired(rv.status()) || IsTooLargeResourceVersion(rv.status()))) {
    rv = list();
  }
  // Stopped or out of time: the cycle ends quietly; the list was cancelled
  // with it.
  if (cycle.Done()) return StopRequested();
  if (!rv.ok()) {
    return Status::Wrap(options_.list_error_prefix + options_.name + ": ", rv.status());
  }
  store_->ListCompleted();
  SetVersion(*rv);
  if (options_.log) {
    options_.log->Debugf(
        "************* List::updating resourceVersion = %s for type %s ********** ", rv->c_str(),
        options_.name.c_str());
  }
  return Status();
}

Result<std::string> ListWatch::ListPages(const Context& ctx, ListOptions opts) {
  // The fetch of the next page, if one is under way. Declared before the
  // guard: on every way out the guard cancels it first, then the future's
  // destructor waits for it.
  std::future<Result<UnstructuredList>> ahead;
  auto [fetch_ctx, cancel_fetch] = WithCancel(ctx);
  CancelOnExit cancel_at_exit(cancel_fetch);
  while (true) {
    if (ctx.Done()) return ctx.Err();
    auto page = ahead.valid() ? ahead.get() : source_.list_page(fetch_ctx, opts);
    if (!page.ok()) {
      if (ReasonForError(page.status()) == "Expired" && !opts.continue_token.empty()) {
        opts.continue_token.clear();
        opts.resource_version.clear();
        if (options_.log) options_.log->Info("Pager::enforcing quorum read");
        // What earlier pages handed on belongs to an older snapshot.
        store_->ListStarted();
        continue;
      }
      return page.status();
    }
    std::string next = std::move(page->continue_token);
    if (!next.empty()) {
      opts.continue_token = next;
      opts.resource_version.clear();
      // The next page travels and decodes while this one is handed on.
      ahead = std::async(std::launch::async,
                         [this, c = fetch_ctx, o = opts] { return source_.list_page(c, o); });
    }
    std::string rv = page->resource_version;
    if (Status s = HandlePage(*page); !s.ok()) return s;
    if (next.empty()) {
      if (options_.log) options_.log->Debugf("Pager::exit early: resourceVersion = %s", rv.c_str());
      return rv;
    }
    if (options_.log) {
      options_.log->Debugf("Pager::Finished one round of store Replace: resourceVersion = %s",
                           rv.c_str());
    }
  }
}

thread::Task<Result<std::unique_ptr<WatchStream>>> ListWatch::OpenWatch(
    const Context& cycle, const Context& watch_ctx, const CancelFunc& cancel_watch,
    const ListOptions& opts) {
  // The step ends here until the server has answered: a watch waiting for
  // its answer holds no thread.
  auto open = [&]() -> thread::Task<Result<std::unique_ptr<WatchStream>>> {
    auto stream = source_.watch(watch_ctx, opts);
    if (!stream.ok()) co_return stream;
    WatchStream* w = stream->get();
    co_await thread::Suspend([w](std::function<void()> ready) { w->WhenOpened(std::move(ready)); });
    if (Status s = w->Opened(); !s.ok()) co_return s;
    co_return stream;
  };
  const auto limit = options_.watch_open_timeout;
  if (limit <= std::chrono::steady_clock::duration::zero()) co_return co_await open();
  // The timer gives the request up unless its answer came first; the end
  // of `cycle` is no time-out.
  struct Guard {
    std::mutex mu;
    bool opened = false;
    bool timed_out = false;
  };
  auto guard = std::make_shared<Guard>();
  auto [timer, stop_timer] = options_.clock->Timer(cycle, limit);
  CancelOnExit stop_timer_at_exit(stop_timer);
  auto reg = timer.OnDone([guard, cycle, cancel = cancel_watch] {
    std::lock_guard<std::mutex> l(guard->mu);
    if (guard->opened || cycle.Done()) return;
    guard->timed_out = true;
    cancel();
  });
  auto stream = co_await open();
  std::lock_guard<std::mutex> l(guard->mu);
  guard->opened = true;
  if (guard->timed_out) {
    co_return Status::Error("watch request not answered within " + duration::FormatDuration(limit));
  }
  co_return stream;
}

ListOptions ListWatch::WatchOptions() const {
  ListOptions opts;
  opts.resource_version = resource_version();
  auto d = options_.watch_timeout;
  if (options_.watch_timeout_jitter > 0) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(
        backoff::Jitter(options_.watch_timeout, options_.watch_timeout_jitter));
    if (s.count() > 0) d = s;
  }
  opts.timeout_seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  opts.allow_watch_bookmarks = true;
  return opts;
}

thread::Task<Status> ListWatch::WatchUntilDone(const Context& ctx, const Context& cycle,
                                               std::optional<OpenedWatch> first) {
  const bool watch_again = options_.watch_failures == WatchFailurePolicy::kWatchAgain;
  while (true) {
    if (Ended(cycle)) {
      if (first) {
        first->stream->Stop();
        first->cancel();
      }
      co_return Status();
    }
    // Each watch has a context of its own, so that an unanswered request
    // can be given up without ending the cycle.
    std::optional<OpenedWatch> taken = std::exchange(first, std::nullopt);
    auto [watch_ctx, cancel_watch] =
        taken ? std::pair(taken->ctx, taken->cancel) : WithCancel(cycle);
    CancelOnExit end_watch(cancel_watch);
    // Not a conditional expression: g++ 12 mishandles one around co_await.
    Result<std::unique_ptr<WatchStream>> w = std::unique_ptr<WatchStream>();
    if (taken) {
      w = std::move(taken->stream);
    } else {
      w = co_await OpenWatch(cycle, watch_ctx, cancel_watch, WatchOptions());
    }
    Status res;
    if (!w.ok()) {
      if (cycle.Done()) co_return Status();
      if (watch_again && IsConnectionRefused(w.status())) {
        co_await thread::SleepFor(cycle, *options_.clock, NextWait(refused_backoff_, w.status()));
        continue;
      }
      // A watch refused for its version is expired like one ended so; with
      // no listing to start over from, it is one that cannot be opened, and
      // the next starts from the server's latest state.
      if (!IsGone(w.status())) co_return w.status();
      if (!Listing()) {
        SetVersion("");
        co_return w.status();
      }
      res = w.status();
    } else {
      WatchStream* s = w->get();
      auto stop = cycle.OnDone([s] { s->Stop(); });
      res = co_await Handle(ctx, cycle, *s);
      s->Stop();
    }
    if (res.ok() && delivered_ && relisted_at_once_ && !cycle.Done()) {
      // A watch after a relist delivered and ended normally: progress, which
      // ends the run of expiries and starts the back-off over.
      relisted_at_once_ = false;
      ResetBackoffOnEvent();
    }
    if (res == StopRequested()) continue;
    if (res.ok()) {
      failed_watches_ = 0;
      continue;
    }
    // Every 410 (Expired, Gone or none) means the version is too old:
    // watching it again would fail the same way until the next listing.
    if (IsGone(res)) {
      if (options_.log) {
        options_.log->Infof("************* Watch of %s closed with isExpiredError: %s ********** ",
                            options_.name.c_str(), res.message().c_str());
      }
      if (Listing()) co_return watch_again ? Status() : res;
      // Nothing to list: the next watch starts from the server's latest
      // state.
      SetVersion("");
      if (!watch_again) co_return res;
    } else if (res.Find<ShortWatchError>() == nullptr && !watch_again) {
      // A short watch is waited for whatever the rules: it would otherwise
      // repeat at once and hammer the API server.
      co_return res;
    }
    if (options_.log) {
      options_.log->Infof("************* Watch of %s closed with: %s ********** ",
                          options_.name.c_str(), res.message().c_str());
    }
    if (failed_watches_ < options_.failed_watches_at_once) {
      ++failed_watches_;
      continue;
    }
    co_await thread::SleepFor(cycle, *options_.clock, NextWait(backoff_, res));
  }
}

thread::Task<Status> ListWatch::Handle(const Context& ctx, const Context& cycle, WatchStream& w) {
  const auto start = options_.clock->Now();
  int64_t count = 0;
  while (true) {
    // The step ends here until the stream has something: a quiet watch
    // holds no thread.
    co_await thread::Suspend([&w](std::function<void()> ready) { w.WhenReady(std::move(ready)); });
    auto ev = w.Next();
    if (ctx.Done()) co_return StopRequested();
    if (cycle.Done()) co_return Status();
    if (!ev.ok()) co_return ev.status();
    if (!ev->has_value()) {
      if (!ShortWatch{.within = options_.short_watch}.Of(options_.clock->Now() - start,
                                                         count > 0)) {
        if (options_.log) {
          options_.log->Infof(
              "************* Watch of %s closed - total %lld items received ********** ",
              options_.name.c_str(), static_cast<long long>(count));
        }
        co_return Status();
      }
      co_return ShortWatchStatus(options_.name, options_.short_watch);
    }
    WatchEvent& e = **ev;
    const bool decoded = e.decode_error.ok();
    if (e.type == kWatchError) {
      co_return decoded ? ErrorFromStatusObject(e.object.content()) : e.decode_error;
    }
    std::string rv = e.object.GetResourceVersion();
    if (!decoded) Undecodable(e.decode_error);
    // An object that cannot be decoded stays as the store has it; its
    // deletion needs no more than its name.
    const bool to_store = decoded || (e.type == kWatchDeleted && !e.object.GetName().empty());
    if (to_store && !store_->Watched(e)) {
      if (store_->Stopped()) co_return StopRequested();
      continue;
    }
    if (!delivered_) {
      delivered_ = true;
      // After a relist at once the event is no progress yet: the watch may
      // expire again (see WatchUntilDone).
      if (!relisted_at_once_) ResetBackoffOnEvent();
    }
    // Past a skipped object the next watch resumes after it, unless its
    // version could not be read.
    if (!rv.empty() || (decoded && options_.relist == RelistPolicy::kAfterBackoff)) {
      SetVersion(rv);
    }
    if (options_.log) {
      options_.log->Debugf(
          "************* Watch::updating resourceVersion = %s for type %s ********** ", rv.c_str(),
          options_.name.c_str());
    }
    ++count;
    if (store_->Stopped()) co_return StopRequested();
  }
}

}  // namespace platform::kube
