#include "informer/pkg/cache/informer.h"

#include <atomic>
#include <cstdio>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <variant>

#include "informer/pkg/sync/merge.h"
#include "platform/kube/short_watch.h"
#include "platform/thread/group.h"

namespace informer::pkg::cache {

using internal::queue::DeletedFinalStateUnknown;
using internal::queue::DeltaFIFO;
using internal::queue::Deltas;
using internal::queue::ErrFIFOClosed;
using platform::CancelFunc;
using platform::Context;
using platform::DoneRegistration;
using platform::Result;
using platform::Status;
using platform::kube::kWatchAdded;
using platform::kube::kWatchDeleted;
using platform::kube::kWatchError;
using platform::kube::kWatchModified;
using platform::log_::KVLogger;

namespace {

std::string Address(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%p", p);
  return buf;
}

}  // namespace

Result<std::string> ObjectMetaKeyFunc(const platform::kube::Object* obj) {
  if (obj == nullptr)
    return Status::Error("object has no meta: object does not implement the Object interfaces");
  return platform::kube::ObjectKeyOf(*obj);
}

Option WithResyncPeriod(std::chrono::nanoseconds period) {
  return [period](InformerConfig& c) { c.resync_period = period; };
}
Option WithMetrics(std::shared_ptr<metrics::Metrics> m) {
  return [m](InformerConfig& c) { c.metrics = m; };
}
Option WithKeyFunc(ObjectKeyFunc f) {
  return [f](InformerConfig& c) { c.key_func = f; };
}
Option WithLogger(KVLogger logger) {
  return [logger](InformerConfig& c) { c.logger = logger; };
}
Option WithBackoff(Backoff backoff) {
  return [backoff](InformerConfig& c) { c.backoff = backoff; };
}
Option WithClock(std::shared_ptr<platform::Clock> clock) {
  return [clock](InformerConfig& c) { c.clock = clock; };
}

GenericInformer::GenericInformer(std::shared_ptr<ListerWatcher> lw,
                                 const std::vector<Option>& options)
    : list_watcher_(std::move(lw)) {
  kind_ = list_watcher_ ? TypeName(*list_watcher_) : "<nil>";
  InformerConfig config;
  for (const auto& opt : options) {
    if (opt) opt(config);
  }
  metrics_ = config.metrics ? config.metrics : metrics::NoopMetrics();
  ObjectKeyFunc key_func = config.key_func ? config.key_func : ObjectKeyFunc(ObjectMetaKeyFunc);
  key_func_ = internal::queue::DecorateKeyFunc(key_func);
  logger_ = config.logger;
  resync_period_ = config.resync_period;
  backoff_ = config.backoff;
  clock_ = config.clock ? config.clock : platform::RealClock();
  store_ = std::make_shared<ThreadSafeStore>(key_func, Indexers{});
  // resetMetrics
  metrics_->Requests(kind_).Increment(0);
  metrics_->RequestsFailed(kind_).Increment(0);
  metrics_->Items(kind_).Set(0);
  metrics_->Synced(kind_).Set(0);
  metrics_->Resync(kind_).Set(0);
}

GenericInformer::~GenericInformer() = default;

bool GenericInformer::HasSynced() const {
  std::lock_guard l(mu_);
  return has_synced_;
}

void GenericInformer::SetSynced() {
  std::lock_guard l(mu_);
  has_synced_ = true;
  metrics_->Synced(kind_).Set(1);
}

void GenericInformer::AddEventHandler(std::shared_ptr<ResourceEventHandler> handler) {
  std::lock_guard started(started_lock_);
  if (stopped_) {
    logger_.Info("handler was not added to shared informer because it has stopped already",
                 "handler", TypeName(*handler));
    return;
  }
  auto listener =
      std::make_shared<ProcessorListener>(handler, 1024, logger_.WithValues("type", kind_));
  if (!started_) {
    processor_.AddListener(listener);
    return;
  }
  // A late handler sees the current contents as adds, then the live changes;
  // holding blockDeltas keeps anything applied meanwhile from being lost or
  // doubled.
  std::lock_guard block(block_deltas_);
  processor_.AddListener(listener);
  for (const auto& obj : store_->List()) listener->Add(AddNotification{obj});
}

void GenericInformer::AddEventHandlerWithOptions(std::shared_ptr<ResourceEventHandler> handler,
                                                 const HandlerOptions&) {
  AddEventHandler(std::move(handler));
}

bool GenericInformer::RemoveListener(const std::shared_ptr<ResourceEventHandler>& handler) {
  return processor_.RemoveListener(handler);
}

Status GenericInformer::AddIndexers(const Indexers& indexers) {
  std::lock_guard l(mu_);
  return store_->AddIndexers(indexers);
}

void GenericInformer::Run(const Context& stop) {
  KVLogger log = logger_.WithValues("context", "informer.Run").WithValues("type", kind_);
  log.Info("start");
  // The listeners run until the loop below ends; no thread waits for that.
  processor_.Start();
  {
    std::lock_guard l(started_lock_);
    started_ = true;
  }
  metrics_->Items(kind_).Set(static_cast<double>(store_->ListKeys().size()));
  log.Info("enter loop");
  // A cycle that fails, or whose watch the server ends at once, is retried
  // after the back-off's next wait; once the run gives up, or after a good
  // cycle, the next cycle starts at once with a fresh run.
  platform::backoff::BackOff run(backoff_.policy, clock_);
  const Status failed = Status::Error("cycle failed");
  while (!stop.Done()) {
    platform::backoff::Retry(stop, run, [&] {
      log.V(1).Info("connecting...");
      CycleOutcome out = ListWatch(stop);
      if (out.err.ok() && !out.quick_watch_end) return Status();
      if (out.quick_watch_end) {
        log.V(1).Info("watch stream ended right after it opened, backing off");
      } else if (!out.err.Is(platform::Canceled())) {
        log.Error(out.err, "listWatch loop");
      }
      return failed;
    }).IgnoreError();  // each cycle logged its own failure; the loop checks stop
  }
  log.Info("exit loop");
  processor_.Stop();
  std::lock_guard l(started_lock_);
  stopped_ = true;
}

// One list-and-watch cycle: the watch opens first, the listing is taken once
// it is open, and the listing is applied to the store before any watched
// change. Each thread of the cycle is one method; the cycle owns its queues.
class GenericInformer::Cycle {
 public:
  Cycle(GenericInformer& informer, const Context& stop);

  // Runs the cycle to its end.
  CycleOutcome Run();

 private:
  KVLogger QueueLogger(const DeltaFIFO& q) const;
  // Closes `q` once the cycle's stop signal fired (its callback).
  void CloseQueue(DeltaFIFO& q);
  // Thread "afterSync": closes the list queue once the listing has been
  // handed out, so that its drain ends.
  Status CloseListQueueWhenSynced(const Context& signal);
  // Thread "processList": lists once the watch is open and queues the listing.
  Status ProcessList(const Context& signal);
  // Thread "processWatch": opens the watch and queues its events.
  Status ProcessWatch(const Context& signal);
  // True when the queue was drained to its close (not cut short by `stop`).
  bool DrainQueue(DeltaFIFO& q, const Context& stop);
  // Registers the queue-depth gauge; the result unregisters it.
  std::function<void()> RegisterQueueDepthMetric();

  GenericInformer& in_;
  const uint64_t seq_;
  const KVLogger log_;
  Context cycle_ctx_;
  CancelFunc cycle_cancel_;
  DeltaFIFO list_queue_;
  // Changes watched while the listing is applied wait here, deletions of
  // keys the store does not hold yet included.
  DeltaFIFO watch_queue_;
  // Ends once the watch is open (or the cycle is over).
  Context watch_opened_;
  CancelFunc notify_watch_opened_;
  platform::Clock::time_point watch_opened_at_{};
  bool watch_ended_by_stream_ = false;
};

GenericInformer::Cycle::Cycle(GenericInformer& informer, const Context& stop)
    : in_(informer),
      seq_(informer.sequence_.load()),
      log_(informer.logger_.WithValues("context", "listWatch")
               .WithValues("type", informer.kind_)
               .WithValues("seq", std::to_string(seq_))
               .V(1)),
      cycle_ctx_(Context::Background()),
      list_queue_(informer.key_func_, informer.store_),
      watch_queue_(informer.key_func_, informer.store_, internal::queue::UnknownDeletions::kKeep),
      watch_opened_(Context::Background()) {
  std::tie(cycle_ctx_, cycle_cancel_) = platform::WithCancel(stop);
  std::tie(watch_opened_, notify_watch_opened_) = platform::WithCancel(Context::Background());
}

KVLogger GenericInformer::Cycle::QueueLogger(const DeltaFIFO& q) const {
  return in_.logger_.WithValues("context", "newQueue")
      .WithValues("type", in_.kind_)
      .WithValues("queue", Address(&q))
      .WithValues("seq", std::to_string(seq_))
      .V(1);
}

GenericInformer::CycleOutcome GenericInformer::Cycle::Run() {
  log_.Info("start");
  in_.metrics_->Resync(in_.kind_).Set(
      static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count()));
  Status first;
  {
    platform::thread::Group group(cycle_ctx_);
    const Context& signal = group.context();
    // The queues close when the signal fires: callbacks, not threads
    // parked on it.
    DoneRegistration close_list = signal.OnDone([this] { CloseQueue(list_queue_); });
    DoneRegistration close_watch = signal.OnDone([this] { CloseQueue(watch_queue_); });
    group.Go([this, signal] { return CloseListQueueWhenSynced(signal); });
    log_.Info("created", "listQueue", Address(&list_queue_), "watchQueue", Address(&watch_queue_));
    group.Go([this, signal] { return ProcessList(signal); });
    group.Go([this, signal] { return ProcessWatch(signal); });
    // The resync period ends the cycle: a timer's callback, not a thread.
    std::atomic<bool> resynced{false};
    // Held while it runs: neither its deadline nor its parent keeps it.
    std::optional<std::pair<Context, CancelFunc>> timer;
    DoneRegistration resync;
    if (in_.resync_period_.count() != 0) {
      timer = in_.clock_->Timer(signal, in_.resync_period_);
      resync = timer->first.OnDone([this, signal, &resynced, &group] {
        // Ended with the cycle's signal: no resync.
        if (signal.Done()) return;
        log_.Info("resync fired");
        resynced = true;
        group.Cancel();
      });
    }
    auto unregister = RegisterQueueDepthMetric();

    log_.Info("draining list queue...");
    bool list_drained = DrainQueue(list_queue_, signal);
    if (list_drained && list_queue_.HasSynced()) in_.SetSynced();
    log_.Info("draining watch queue...");
    DrainQueue(watch_queue_, signal);
    log_.Info("draining done, waiting for threads");
    cycle_cancel_();
    first = group.Wait();
    resync = DoneRegistration();
    if (timer) timer->second();
    notify_watch_opened_();
    log_.Info("threads completed");
    // What the threads returned once the resync ended the cycle is its end,
    // not a failure.
    if (resynced) {
      log_.Info("returning due to resync");
      first = Status();
    }
    log_.Info("unregistering queue depth metrics");
    unregister();
  }
  log_.Info("done");
  ++in_.sequence_;
  CycleOutcome outcome;
  outcome.err = first;
  const platform::kube::ShortWatch short_watch{.within = in_.backoff_.healthy_watch,
                                               .unless_delivered = false};
  if (first.ok() && watch_ended_by_stream_ &&
      short_watch.Of(in_.clock_->Now() - watch_opened_at_, /*delivered=*/false)) {
    outcome.quick_watch_end = true;
  }
  return outcome;
}

void GenericInformer::Cycle::CloseQueue(DeltaFIFO& q) {
  QueueLogger(q).Info("received stop signal, closing");
  q.Close();
}

Status GenericInformer::Cycle::CloseListQueueWhenSynced(const Context& signal) {
  KVLogger l = QueueLogger(list_queue_).WithValues("thread", "afterSync");
  l.Info("start");
  while (!list_queue_.HasSynced()) {
    if (signal.WaitFor(std::chrono::milliseconds(100))) {
      l.Info("done");
      return signal.Err();
    }
  }
  l.Info("list queue synced", "queue", Address(&list_queue_));
  // The informer is marked synced once the drain has stored the whole
  // listing, not here: the last key has been popped but may not be in the
  // store yet.
  list_queue_.Close();
  l.Info("list queue closed", "queue", Address(&list_queue_));
  l.Info("done");
  return Status();
}

Status GenericInformer::Cycle::ProcessList(const Context& signal) {
  KVLogger thread_log = log_.WithValues("thread", "processList");
  thread_log.Info("start");
  auto [either, release] = sync::Merge({watch_opened_, signal});
  either.Wait();
  release();
  if (signal.Done()) {
    thread_log.Info("done");
    return signal.Err();
  }
  KVLogger log = in_.logger_.WithValues("context", "processList")
                     .WithValues("type", in_.kind_)
                     .WithValues("queue", Address(&list_queue_))
                     .WithValues("seq", std::to_string(in_.sequence_.load()))
                     .V(1);
  auto finish = [&](Status s) {
    log.Info("done");
    thread_log.Info("done");
    return Status::Wrap("processList: ", s);
  };
  log.Info("start");
  auto& metrics = *in_.metrics_;
  const std::string& kind = in_.kind_;
  metrics.DuplicateKeys(kind, "Sync").Increment(0);
  metrics.Requests(kind).Increment();
  auto listed = in_.list_watcher_->List(ListOptions{signal});
  if (!listed.ok()) {
    metrics.RequestsFailed(kind).Increment();
    return finish(Status::Wrap("listing: ", listed.status()));
  }
  std::vector<ObjectPtr> items = *listed ? (*listed)->items : std::vector<ObjectPtr>{};
  log.Info("list received " + std::to_string(items.size()) + " items");
  std::set<std::string> seen;
  std::vector<ObjectPtr> kept;
  size_t duplicates = 0;
  for (const auto& item : items) {
    auto key = in_.key_func_(item.get());
    if (!key.ok()) {
      // Refused alone: one object without a key must not keep the rest of
      // the listing out of the store.
      in_.logger_.Error(internal::queue::NewKeyError(internal::queue::Describe(item), key.status()),
                        "refusing a listed object", "type", kind);
      continue;
    }
    if (!seen.insert(*key).second) {
      ++duplicates;
      continue;
    }
    kept.push_back(item);
  }
  if (duplicates > 0) {
    log.Info("skipping " + std::to_string(duplicates) + " duplicate keys");
    metrics.DuplicateKeys(kind, "Sync").Increment(static_cast<double>(duplicates));
  }
  Status s = list_queue_.Replace(kept, "0");
  if (!s.ok()) return finish(s);
  metrics.Enqueued(kind, "Sync").Increment(static_cast<double>(kept.size()));
  return finish(Status());
}

Status GenericInformer::Cycle::ProcessWatch(const Context& signal) {
  KVLogger thread_log = log_.WithValues("thread", "processWatch");
  thread_log.Info("start");
  KVLogger log = in_.logger_.WithValues("context", "processWatch")
                     .WithValues("type", in_.kind_)
                     .WithValues("queue", Address(&watch_queue_))
                     .WithValues("seq", std::to_string(in_.sequence_.load()))
                     .V(1);
  log.Info("start");
  auto& metrics = *in_.metrics_;
  const std::string& kind = in_.kind_;
  std::shared_ptr<Watch> watch;
  auto finish = [&](Status s) {
    if (watch) {
      log.Info("stopping watch interface");
      watch->Stop();
    }
    log.Info("closing watch queue");
    watch_queue_.Close();
    log.Info("done");
    thread_log.Info("done");
    return Status::Wrap("processWatch: ", s);
  };
  metrics.Requests(kind).Increment();
  auto opened = in_.list_watcher_->Watch(ListOptions{signal});
  if (!opened.ok()) {
    metrics.RequestsFailed(kind).Increment();
    return finish(Status::Wrap("starting watch: ", opened.status()));
  }
  watch = *opened;
  if (!watch) return finish(Status::Wrap("starting watch: ", Status::Error("no watch")));
  watch_opened_at_ = in_.clock_->Now();
  notify_watch_opened_();
  for (;;) {
    auto ev = watch->ResultChan().Receive(signal);
    if (!ev) {
      if (signal.Done()) return finish(Status());
      log.Info("watch.Interface closed");
      watch_ended_by_stream_ = true;
      return finish(Status());
    }
    log.V(1).Info("received", "event", ev->type);
    // An ERROR event's object is its failure status.
    if (!ev->object && ev->error.ok()) continue;
    std::string key;
    if (ev->object) {
      auto k = in_.key_func_(ev->object.get());
      if (!k.ok() &&
          (ev->type == kWatchAdded || ev->type == kWatchModified || ev->type == kWatchDeleted)) {
        // Refused alone, as in a listing: the watch goes on.
        in_.logger_.Error(
            internal::queue::NewKeyError(internal::queue::Describe(ev->object), k.status()),
            "refusing a watched object", "type", kind, "event", ev->type);
        continue;
      }
      if (k.ok()) key = *k;
    }
    if (ev->type == kWatchAdded) {
      Status s = watch_queue_.Add(ev->object);
      if (!s.ok()) return finish(Status::Wrap("putting key " + key + ": ", s));
      metrics.Enqueued(kind, "Added").Increment();
    } else if (ev->type == kWatchModified) {
      Status s = watch_queue_.Update(ev->object);
      if (!s.ok()) return finish(Status::Wrap("putting key " + key + ": ", s));
      metrics.Enqueued(kind, "Updated").Increment();
    } else if (ev->type == kWatchDeleted) {
      Status s = watch_queue_.Delete(ev->object);
      if (!s.ok()) return finish(Status::Wrap("deleting key " + key + ": ", s));
      metrics.Enqueued(kind, "Deleted").Increment();
    } else if (ev->type == kWatchError) {
      metrics.Enqueued(kind, "Error").Increment();
      std::string what =
          ev->error.ok() ? internal::queue::Describe(ev->object) : ev->error.message();
      return finish(Status::WithCause("received error event for object: " + what, ev->error));
    } else {
      metrics.Enqueued(kind, "Unknown").Increment();
      return finish(Status::Error("unknown event type: " + ev->type));
    }
  }
}

bool GenericInformer::Cycle::DrainQueue(DeltaFIFO& q, const Context& stop) {
  KVLogger log = in_.logger_.WithValues("context", "drainQueue")
                     .WithValues("queue", Address(&q))
                     .WithValues("type", in_.kind_)
                     .WithValues("seq", std::to_string(in_.sequence_.load()));
  log.V(1).Info("draining new queue");
  for (;;) {
    if (stop.Done()) return false;
    auto popped = q.Pop(nullptr);
    if (!popped.ok()) {
      if (popped.status().Is(ErrFIFOClosed())) {
        log.V(1).Info("finished draining queue - queue was closed");
        return true;
      }
      log.Error(popped.status(), "popping from queue");
      continue;
    }
    Status s = in_.HandleDeltas(stop, *popped);
    if (!s.ok()) log.Error(s, "handling deltas");
  }
}

std::function<void()> GenericInformer::Cycle::RegisterQueueDepthMetric() {
  auto registry = in_.metrics_->Registerer();
  if (!registry) return [] {};
  const DeltaFIFO* queues[] = {&list_queue_, &watch_queue_};
  auto gauge = metrics::NewQueueDepthGauge(in_.kind_, [queues] {
    double n = 0;
    for (const auto* q : queues) n += static_cast<double>(q->Len());
    return n;
  });
  Status s = registry->Register(gauge);
  if (!s.ok()) log_.Error(s, "registering queue_depth gauge");
  return [registry, gauge] { registry->Unregister(gauge.get()); };
}

GenericInformer::CycleOutcome GenericInformer::ListWatch(const Context& stop) {
  return Cycle(*this, stop).Run();
}

Status GenericInformer::HandleDeltas(const Context& stop, const Deltas& deltas) {
  std::lock_guard block(block_deltas_);
  for (const auto& d : deltas) {
    if (stop.Done()) return stop.Err();
    metrics_->StoreErrors(kind_, d.type).Increment(0);
    ObjectPtr obj = internal::queue::ObjectOf(d.object);
    if (d.type == internal::queue::kDeleted) {
      // A deletion kept while the listing was applied may name a key the
      // listing never held: nothing to delete, nothing to tell.
      auto stored = store_->Get(obj);
      if (stored.ok() && !stored->exists) {
        metrics_->StoreEvents(kind_, d.type).Increment();
        continue;
      }
      Status s = store_->Delete(obj);
      if (!s.ok()) {
        metrics_->StoreErrors(kind_, d.type).Increment();
        return s;
      }
      metrics_->Items(kind_).Decrement();
      processor_.Distribute(DeleteNotification{obj});
    } else if (d.type == internal::queue::kSync || d.type == internal::queue::kAdded ||
               d.type == internal::queue::kUpdated) {
      auto found = store_->Get(obj);
      if (!found.ok() || !found->exists) {
        Status s = store_->Add(obj);
        if (!s.ok()) {
          metrics_->StoreErrors(kind_, d.type).Increment();
          return s;
        }
        metrics_->Items(kind_).Increment();
        processor_.Distribute(AddNotification{obj});
      } else {
        Status s = store_->Update(obj);
        if (!s.ok()) {
          metrics_->StoreErrors(kind_, d.type).Increment();
          return s;
        }
        processor_.Distribute(UpdateNotification{found->obj, obj});
      }
    }
    metrics_->StoreEvents(kind_, d.type).Increment();
  }
  return Status();
}

}  // namespace informer::pkg::cache
