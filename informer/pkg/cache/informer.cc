#include "informer/pkg/cache/informer.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "informer/pkg/sync/group.h"

namespace informer::pkg::cache {

using internal::queue::DeletedFinalStateUnknown;
using internal::queue::Deltas;
using internal::queue::ErrFIFOClosed;
using platform::Context;
using platform::Result;
using platform::Status;

namespace {

// What the resync thread returns to end its cycle; counts as no error.
const Status& ErrResyncFired() {
  static const Status kErr = Status::Error("resync");
  return kErr;
}

std::string Address(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%p", p);
  return buf;
}

void InterruptiblePause(std::chrono::nanoseconds d, const Context& stop) { stop.WaitFor(d); }

}  // namespace

std::string Demangle(const char* mangled) {
  int status = 0;
  char* out = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && out != nullptr ? out : mangled;
  std::free(out);  // NOLINT: the demangler hands out malloc'd memory
  return name;
}

Logger& DefaultLogger() {
  static Logger logger;
  return logger;
}

Result<std::string> ObjectMetaKeyFunc(const platform::kube::Object* obj) {
  if (obj == nullptr)
    return Status::Error("object has no meta: object does not implement the Object interfaces");
  std::string ns = obj->GetNamespace();
  return ns.empty() ? obj->GetName() : ns + "/" + obj->GetName();
}

Option WithResyncPeriod(std::chrono::nanoseconds period) {
  return [period](InformerConfig& c) { c.resync_period = period; };
}
Option WithMetrics(std::shared_ptr<metrics::Metrics> m) {
  return [m](InformerConfig& c) { c.metrics = m; };
}
Option WithKeyFunc(ObjectKeyFunc f) {
  return [f](InformerConfig& c) { c.key_func = internal::queue::DecorateKeyFunc(f); };
}
Option WithLogger(Logger logger) {
  return [logger](InformerConfig& c) { c.logger = logger; };
}
Option WithBackoff(Backoff backoff) {
  return [backoff](InformerConfig& c) { c.backoff = backoff; };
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
  key_func_ =
      config.key_func ? config.key_func : internal::queue::DecorateKeyFunc(ObjectMetaKeyFunc);
  logger_ = config.logger ? *config.logger : DefaultLogger();
  resync_period_ = config.resync_period;
  backoff_ = config.backoff;
  if (!backoff_.pause) backoff_.pause = InterruptiblePause;
  store_ = std::make_shared<ThreadSafeStore>(key_func_, Indexers{});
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
                 {{"handler", TypeName(*handler)}});
    return;
  }
  auto listener = std::make_shared<ProcessorListener>(handler, 1024);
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

Status GenericInformer::AddEventHandlerWithResyncPeriod(std::shared_ptr<ResourceEventHandler>,
                                                        std::chrono::nanoseconds) {
  return Status::Error("not supported");
}
Result<bool> GenericInformer::IsStopped() const { return Status::Error("not supported"); }
Status GenericInformer::RemoveEventHandler(std::shared_ptr<ResourceEventHandler>) {
  return Status::Error("not supported");
}

Status GenericInformer::AddIndexers(const Indexers& indexers) {
  std::lock_guard l(mu_);
  return store_->AddIndexers(indexers);
}

void GenericInformer::Run(const Context& stop) {
  Logger log = logger_.WithValues("context", "informer.Run").WithValues("type", kind_);
  log.Info("start");
  auto [ctx, cancel] = platform::WithCancel(stop);
  std::thread event_processor([this, &log, ctx = ctx] {
    Logger l = log.WithValues("thread", "eventProcessor");
    l.Info("start");
    processor_.Run(ctx);
    l.Info("done");
  });
  {
    std::lock_guard l(started_lock_);
    started_ = true;
  }
  metrics_->Items(kind_).Set(static_cast<double>(store_->ListKeys().size()));
  log.Info("enter loop");
  while (!stop.Done()) {
    const int attempts = backoff_.policy.max_retries + 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
      if (stop.Done()) break;
      log.V(1).Info("connecting...");
      CycleOutcome out = ListWatch(stop);
      if (out.err.ok() && !out.quick_watch_end) break;
      if (out.quick_watch_end) {
        log.V(1).Info("watch stream ended right after it opened, backing off");
      } else if (!out.err.Is(platform::Canceled())) {
        log.Error(out.err, "listWatch loop");
      }
      if (attempt == attempts - 1) break;
      backoff_.pause(backoff_.policy.Interval(attempt), stop);
    }
  }
  log.Info("exit loop");
  cancel();
  event_processor.join();
  std::lock_guard l(started_lock_);
  stopped_ = true;
}

std::function<void()> GenericInformer::RegisterQueueDepthMetric(
    const std::vector<DeltaFIFO*>& queues, const Logger& log) {
  auto registry = metrics_->Registerer();
  if (!registry) return [] {};
  auto gauge = metrics::NewQueueDepthGauge(kind_, [queues] {
    double n = 0;
    for (auto* q : queues) {
      if (q != nullptr) n += static_cast<double>(q->Len());
    }
    return n;
  });
  Status s = registry->Register(gauge);
  if (!s.ok()) log.Error(s, "registering queue_depth gauge");
  return [registry, gauge] { registry->Unregister(gauge.get()); };
}

GenericInformer::CycleOutcome GenericInformer::ListWatch(const Context& stop) {
  auto [cycle_ctx, cycle_cancel] = platform::WithCancel(stop);
  CycleOutcome outcome;
  uint64_t seq = sequence_.load();
  Logger log = logger_.WithValues("context", "listWatch")
                   .WithValues("type", kind_)
                   .WithValues("seq", std::to_string(seq))
                   .V(1);
  log.Info("start");
  metrics_->Resync(kind_).Set(
      static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count()));

  DeltaFIFO list_queue(key_func_, store_);
  DeltaFIFO watch_queue(key_func_, store_);
  std::chrono::steady_clock::time_point watch_opened_at{};
  bool watch_ended_by_stream = false;
  bool list_drained = false;
  Status first;
  {
    sync::Group group(cycle_ctx);
    const Context& signal = group.context();
    auto new_queue_logger = [&](DeltaFIFO& q) {
      return logger_.WithValues("context", "newQueue")
          .WithValues("type", kind_)
          .WithValues("queue", Address(&q))
          .WithValues("seq", std::to_string(seq))
          .V(1);
    };
    for (DeltaFIFO* q : {&list_queue, &watch_queue}) {
      Logger l = new_queue_logger(*q).WithValues("thread", "queueStopper");
      group.Go([q, l, signal] {
        l.Info("start");
        signal.Wait();
        l.Info("received stop signal, closing");
        q->Close();
        l.Info("done");
        return Status();
      });
    }
    {
      Logger l = new_queue_logger(list_queue).WithValues("thread", "afterSync");
      group.Go([&list_queue, l, signal] {
        l.Info("start");
        while (!list_queue.HasSynced()) {
          if (signal.WaitFor(std::chrono::milliseconds(100))) {
            l.Info("done");
            return signal.Err();
          }
        }
        l.Info("list queue synced", {{"queue", Address(&list_queue)}});
        // The informer is marked synced once the drain has stored the whole
        // listing, not here: the last key has been popped but may not be in
        // the store yet.
        list_queue.Close();
        l.Info("list queue closed", {{"queue", Address(&list_queue)}});
        l.Info("done");
        return Status();
      });
    }
    log.Info("created",
             {{"listQueue", Address(&list_queue)}, {"watchQueue", Address(&watch_queue)}});
    auto [start_notice, notify_started] = platform::WithCancel(Context::Background());
    group.Go([this, &list_queue, &log, signal, start_notice = start_notice] {
      Logger l = log.WithValues("thread", "processList");
      l.Info("start");
      auto [either, release] = sync::Merge({start_notice, signal});
      either.Wait();
      release();
      if (signal.Done()) {
        l.Info("done");
        return signal.Err();
      }
      Status s = ProcessList(list_queue, signal, log);
      l.Info("done");
      return Status::Wrap("processList: ", s);
    });
    group.Go([this, &watch_queue, &log, signal, notify = notify_started, &watch_opened_at,
              &watch_ended_by_stream] {
      Logger l = log.WithValues("thread", "processWatch");
      l.Info("start");
      Status s =
          ProcessWatch(watch_queue, signal, notify, log, &watch_opened_at, &watch_ended_by_stream);
      l.Info("done");
      return Status::Wrap("processWatch: ", s);
    });
    group.Go([this, &log, signal] {
      Logger l = log.WithValues("thread", "resyncTimer");
      l.Info("start");
      if (resync_period_.count() == 0) {
        l.Info("done");
        return Status();
      }
      if (!signal.WaitFor(resync_period_)) l.Info("resync fired");
      l.Info("done");
      return ErrResyncFired();
    });
    auto unregister = RegisterQueueDepthMetric({&list_queue, &watch_queue}, log);

    log.Info("draining list queue...");
    list_drained = DrainQueue(list_queue, signal, log);
    if (list_drained && list_queue.HasSynced()) SetSynced();
    log.Info("draining watch queue...");
    DrainQueue(watch_queue, signal, log);
    log.Info("draining done, waiting for threads");
    cycle_cancel();
    first = group.Wait();
    notify_started();
    log.Info("threads completed");
    if (first.Is(ErrResyncFired())) {
      log.Info("returning due to resync");
      first = Status();
    }
    log.Info("unregistering queue depth metrics");
    unregister();
  }
  log.Info("done");
  ++sequence_;
  outcome.err = first;
  if (first.ok() && watch_ended_by_stream &&
      std::chrono::steady_clock::now() - watch_opened_at < backoff_.healthy_watch) {
    outcome.quick_watch_end = true;
  }
  return outcome;
}

Status GenericInformer::ProcessList(DeltaFIFO& q, const Context& stop, const Logger& cycle_log) {
  Logger log = logger_.WithValues("context", "processList")
                   .WithValues("type", kind_)
                   .WithValues("queue", Address(&q))
                   .WithValues("seq", std::to_string(sequence_.load()))
                   .V(1);
  (void)cycle_log;
  log.Info("start");
  metrics_->DuplicateKeys(kind_, "Sync").Increment(0);
  metrics_->Requests(kind_).Increment();
  auto listed = list_watcher_->List(ListOptions{stop});
  if (!listed.ok()) {
    metrics_->RequestsFailed(kind_).Increment();
    log.Info("done");
    return Status::Wrap("listing: ", listed.status());
  }
  std::vector<ObjectPtr> items = *listed ? (*listed)->items : std::vector<ObjectPtr>{};
  log.Info("list received " + std::to_string(items.size()) + " items");
  std::set<std::string> seen;
  std::vector<ObjectPtr> kept;
  size_t duplicates = 0;
  for (const auto& item : items) {
    auto key = key_func_(item.get());
    if (!key.ok()) {
      log.Info("done");
      std::string type = *listed ? "*cache.List" : "<nil>";
      return Status::Wrap(
          "list returned unexpected type: " + type + ": ",
          internal::queue::NewKeyError(internal::queue::Describe(item), key.status()));
    }
    if (!seen.insert(*key).second) {
      ++duplicates;
      continue;
    }
    kept.push_back(item);
  }
  if (duplicates > 0) {
    log.Info("skipping " + std::to_string(duplicates) + " duplicate keys");
    metrics_->DuplicateKeys(kind_, "Sync").Increment(static_cast<double>(duplicates));
  }
  Status s = q.Replace(kept, "0");
  if (!s.ok()) {
    log.Info("done");
    return s;
  }
  metrics_->Enqueued(kind_, "Sync").Increment(static_cast<double>(kept.size()));
  log.Info("done");
  return Status();
}

Status GenericInformer::ProcessWatch(DeltaFIFO& q, const Context& stop,
                                     const std::function<void()>& started, const Logger&,
                                     std::chrono::steady_clock::time_point* opened_at,
                                     bool* ended_by_stream) {
  Logger log = logger_.WithValues("context", "processWatch")
                   .WithValues("type", kind_)
                   .WithValues("queue", Address(&q))
                   .WithValues("seq", std::to_string(sequence_.load()))
                   .V(1);
  log.Info("start");
  std::shared_ptr<Watch> watch;
  auto finish = [&](Status s) {
    if (watch) {
      log.Info("stopping watch interface");
      watch->Stop();
    }
    log.Info("closing watch queue");
    q.Close();
    log.Info("done");
    return s;
  };
  metrics_->Requests(kind_).Increment();
  auto opened = list_watcher_->Watch(ListOptions{stop});
  if (!opened.ok()) {
    metrics_->RequestsFailed(kind_).Increment();
    return finish(Status::Wrap("starting watch: ", opened.status()));
  }
  watch = *opened;
  if (!watch) return finish(Status::Wrap("starting watch: ", Status::Error("no watch")));
  *opened_at = std::chrono::steady_clock::now();
  started();
  for (;;) {
    auto ev = watch->ResultChan().Receive(stop);
    if (!ev) {
      if (stop.Done()) return finish(Status());
      log.Info("watch.Interface closed");
      *ended_by_stream = true;
      return finish(Status());
    }
    log.V(1).Info("received", {{"event", ev->type}});
    // An ERROR event's object is its failure status.
    if (!ev->object && ev->error.ok()) continue;
    std::string key;
    if (ev->object) {
      auto k = key_func_(ev->object.get());
      if (k.ok()) key = *k;
    }
    if (ev->type == kEventAdded) {
      Status s = q.Add(ev->object);
      if (!s.ok()) return finish(Status::Wrap("putting key " + key + ": ", s));
      metrics_->Enqueued(kind_, "Added").Increment();
    } else if (ev->type == kEventModified) {
      Status s = q.Update(ev->object);
      if (!s.ok()) return finish(Status::Wrap("putting key " + key + ": ", s));
      metrics_->Enqueued(kind_, "Updated").Increment();
    } else if (ev->type == kEventDeleted) {
      Status s = q.Delete(ev->object);
      if (!s.ok()) return finish(Status::Wrap("deleting key " + key + ": ", s));
      metrics_->Enqueued(kind_, "Deleted").Increment();
    } else if (ev->type == kEventError) {
      metrics_->Enqueued(kind_, "Error").Increment();
      std::string what =
          ev->error.ok() ? internal::queue::Describe(ev->object) : ev->error.message();
      return finish(Status::WithCause("received error event for object: " + what, ev->error));
    } else {
      metrics_->Enqueued(kind_, "Unknown").Increment();
      return finish(Status::Error("unknown event type: " + ev->type));
    }
  }
}

bool GenericInformer::DrainQueue(DeltaFIFO& q, const Context& stop, const Logger&) {
  Logger log = logger_.WithValues("context", "drainQueue")
                   .WithValues("queue", Address(&q))
                   .WithValues("type", kind_)
                   .WithValues("seq", std::to_string(sequence_.load()));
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
    Status s = HandleDeltas(stop, *popped);
    if (!s.ok()) log.Error(s, "handling deltas");
  }
}

Status GenericInformer::HandleDeltas(const Context& stop, const Deltas& deltas) {
  std::lock_guard block(block_deltas_);
  for (const auto& d : deltas) {
    if (stop.Done()) return stop.Err();
    metrics_->StoreErrors(kind_, d.type).Increment(0);
    ObjectPtr obj = internal::queue::ObjectOf(d.object);
    if (d.type == internal::queue::kDeleted) {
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
