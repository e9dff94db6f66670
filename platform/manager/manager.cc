/*
 * Builds a manager from its options and runs everything registered with it. Start opens the
 * endpoints, starts the runnables that need no leader, and lets Elect run beside it while its own
 * thread waits for the context's end or the first failure. Failures, finished runnables and the
 * ended context all signal through mu_ and cv_. Shutdown then goes in order: cancel, join the
 * election, wait a bounded time for the runnables, close the endpoints. Runnables that outlast the
 * bound stay in started_ until the destructor has seen them end.
 */
#include "platform/manager/manager.h"

#include <prometheus/text_serializer.h>

#include "platform/kube/metrics.h"
#include "platform/kube/pod_namespace.h"
#include "platform/manager/http_server.h"
#include "platform/rpc/metrics.h"
#include "platform/status/catch.h"
#include "platform/thread/group.h"
#include "platform/thread/name.h"

namespace platform::manager {
namespace {

// Empty and "0" both mean off; ":0" counts as enabled.
bool Enabled(const std::string& address) { return !address.empty() && address != "0"; }

HttpResponse Ok() {
  HttpResponse r;
  r.body = "ok";
  return r;
}

}  // namespace

Result<std::shared_ptr<Cache>> NewInformerCache(const kube::ClientConfig&,
                                                const CacheOptions& opts) {
  return std::shared_ptr<Cache>(std::make_shared<InformerCache>(
      opts.client, opts.mapper, opts.scheme, opts.logger.WithName("cache"), opts.trims));
}

Result<std::shared_ptr<kube::DynamicRESTMapper>> NewRESTMapper(std::shared_ptr<kube::Client> client,
                                                               log_::KVLogger log) {
  kube::DynamicRESTMapperOptions o;
  o.max_retries = 1;
  o.retry_step = std::chrono::milliseconds(0);
  o.load_on_first_use = true;
  o.log = std::move(log);
  // Nothing is read at construction, so no call is bounded by this context.
  return kube::DynamicRESTMapper::New(Context::Background(), std::move(client), std::move(o));
}

Result<std::unique_ptr<Manager>> Manager::New(const kube::ClientConfig& config,
                                              ManagerOptions opts) {
  // The constructor is private, which rules out make_unique. An early return below destroys a
  // partly built manager, so the destructor must cope with members that are still null.
  std::unique_ptr<Manager> m(new Manager());
  m->config_ = config;
  m->log_ = opts.logger;
  m->scheme_ = opts.scheme ? opts.scheme : std::make_shared<Scheme>();
  if (opts.client) {
    m->api_ = opts.client;
  } else {
    auto c = kube::NewClient(config);
    if (!c.ok()) return c.status();
    m->api_ = *c;
  }
  if (opts.mapper_provider) {
    auto mp = opts.mapper_provider(m->api_);
    if (!mp.ok()) return mp.status();
    m->mapper_ = *mp;
  } else {
    auto mp = NewRESTMapper(m->api_, m->log_.WithName("rest-mapper"));
    if (!mp.ok()) return mp.status();
    m->mapper_ = *mp;
  }
  if (opts.leader_election) {
    if (opts.leader_election_id.empty()) {
      return Status::Error("LeaderElectionID must be configured");
    }
    if (opts.leader_election_namespace.empty()) {
      auto ns = kube::GetPodNamespace();
      if (!ns.ok()) return Status::Wrap("unable to find leader election namespace: ", ns.status());
      // Defaults are written back into opts because Elect later reads them from opts_.
      opts.leader_election_namespace = *ns;
    }
    if (opts.leader_election_identity.empty()) {
      opts.leader_election_identity = DefaultLeaderIdentity();
    }
    // Equal values are refused too. With the defaults a leader stops trying after 10 s, while its
    // 15 s lease still keeps others out.
    if (opts.lease_duration <= opts.renew_deadline) {
      return Status::Error("leaseDuration must be greater than renewDeadline");
    }
    // The registry owns the gauge and the manager keeps a plain pointer to it. Without leader
    // election the pointer stays null, hence the checks in Elect.
    m->leader_status_ = &prometheus::BuildGauge()
                             .Name("leader_election_master_status")
                             .Help(
                                 "Gauge of if the reporting system is master of the relevant "
                                 "lease, 0 indicates backup, 1 indicates master. 'name' is the "
                                 "string used to identify the lease. Please make sure to group "
                                 "by name.")
                             .Register(*m->registry_)
                             .Add({{"name", opts.leader_election_id}});
  }
  CacheOptions co{m->api_, m->mapper_, m->scheme_, m->log_, opts.trims};
  auto cache = opts.new_cache ? opts.new_cache(config, co) : NewInformerCache(config, co);
  if (!cache.ok()) return cache.status();
  m->cache_ = *cache;
  m->client_ = std::make_shared<Client>(m->api_, m->mapper_, m->scheme_, m->cache_);
  // The null cache is what sends this client's reads to the API server.
  m->api_reader_ = std::make_shared<Client>(m->api_, m->mapper_, m->scheme_, nullptr);
  m->events_ = std::make_unique<EventBroadcaster>(m->api_, m->scheme_, m->log_.WithName("events"));
  // Moved only now, since the steps above still read opts.
  m->opts_ = std::move(opts);
  // The cache runs on every replica.
  auto c = m->cache_;
  // Placed first, so StartRunnables starts the cache before what is added later. The lambda holds
  // its own reference to the cache and does not use the manager.
  m->other_runnables_.push_back(TaskRunnableFunc([c](const Context& ctx) { return c->Run(ctx); },
                                                 /*need_leader_election=*/false));
  return m;
}

Manager::~Manager() {
  {
    // A runnable that outlived the graceful shutdown is waited for here:
    // its task refers to this manager.
    std::unique_lock<std::mutex> l(mu_);
    // Unlike JoinRunnables this wait has no bound: a runnable that never returns blocks
    // destruction. With nothing left in started_ it passes at once.
    cv_.wait(l, [&] {
      for (const auto& t : started_) {
        if (!t.ended) return false;
      }
      return true;
    });
  }
  // Null when New gave up before creating the broadcaster.
  if (events_) events_->Shutdown();
}

std::shared_ptr<EventRecorder> Manager::GetEventRecorderFor(const std::string& name) {
  return events_->NewRecorder(name);
}

int Manager::MetricsPort() const {
  std::lock_guard<std::mutex> l(mu_);
  return metrics_port_;
}

int Manager::ProbePort() const {
  std::lock_guard<std::mutex> l(mu_);
  return probe_port_;
}

// Later errors, such as those of runnables stopped because of the first, do not replace it. Takes
// mu_, so it must not be called with mu_ held.
void Manager::Fail(const Status& s) {
  std::lock_guard<std::mutex> l(mu_);
  if (!failed_) {
    failed_ = true;
    first_error_ = s;
  }
  cv_.notify_all();
}

void Manager::RunOne(std::shared_ptr<Runnable> r) {
  // Called with mu_ held and run_ctx_ set; the task only starts on the
  // pool, so its end never runs under this lock.
  Started& started = started_.emplace_back();
  started.runnable = r;
  // Stored in the entry before Run is called, so that the task refers to the entry's context and
  // not to a temporary.
  started.ctx = *run_ctx_;
  started.task.emplace(r->Run(started.ctx));
  started.task->Start(pool_, [this, &started] {
    Status s = CatchAll("panic: ", [&] { return started.task->Result(); });
    // Failure is recorded before `ended` is set. In the other order JoinRunnables could see the
    // entry as ended and Start could return first_error_ while it was still OK. A runnable that
    // returns OK stops nothing else.
    if (!s.ok()) Fail(s);
    std::lock_guard<std::mutex> l(mu_);
    started.ended = true;
    // Notified with mu_ still held: the destructor may be waiting for this very entry and must not
    // get on to destroying cv_ before the call is over.
    cv_.notify_all();
  });
}

// Listing the runnable and checking the run's state happen under one lock, the same one
// StartRunnables and Lead hold for their loops. So a runnable is started either by their loop or
// here, not by both and not by neither.
Status Manager::Add(std::shared_ptr<Runnable> r) {
  std::lock_guard<std::mutex> l(mu_);
  if (r->NeedLeaderElection()) {
    leader_runnables_.push_back(r);
    if (run_ctx_ && leading_) RunOne(r);
  } else {
    other_runnables_.push_back(r);
    if (run_ctx_) RunOne(r);
  }
  return Status();
}

Result<std::shared_ptr<Controller>> Manager::NewController(const std::string& name,
                                                           std::shared_ptr<Reconciler> reconciler,
                                                           ControllerOptions opts) {
  if (name.empty()) return Status::Error("must specify Name for Controller");
  {
    std::lock_guard<std::mutex> l(mu_);
    // The insert doubles as the duplicate check. With validation skipped it is not evaluated, so
    // the name is not recorded either.
    if (!opts_.skip_name_validation && !controller_names_.insert(name).second) {
      return Status::Error("controller with name " + name +
                           " already exists. Controller names must be unique to avoid multiple "
                           "controllers reporting to the same metric");
    }
  }
  auto c = std::make_shared<Controller>(name, std::move(reconciler), std::move(opts),
                                        log_.WithName("controller").WithName(name), registry_);
  // Add locks mu_ itself, which is why the lock above ends with its block and is taken anew below.
  if (auto s = Add(c); !s.ok()) return s;
  std::lock_guard<std::mutex> l(mu_);
  controllers_.push_back(c);
  return c;
}

std::vector<prometheus::MetricFamily> Manager::GatherMetrics() const {
  std::vector<std::shared_ptr<Controller>> controllers;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Copied so that UpdateMetrics runs without mu_, and a scrape does not hold up the runnables'
    // ends meanwhile.
    controllers = controllers_;
  }
  // Must precede Collect, or the scrape would carry the previous work-in-progress values.
  for (const auto& c : controllers) c->UpdateMetrics();
  std::vector<prometheus::MetricFamily> out = registry_->Collect();
  for (auto& f : kube::ClientMetricsRegistry()->Collect()) out.push_back(std::move(f));
  for (auto& f : rpc::ClientMetricsRegistry()->Collect()) out.push_back(std::move(f));
  for (auto& f : process_metrics_.Collect()) out.push_back(std::move(f));
  return out;
}

// The probes have a listener of their own, so that no client of the
// metrics port can hold them shut; the metrics port answers their paths
// too, for probes set up before the probe port existed.
struct Manager::Endpoints {
  std::unique_ptr<HttpServer> metrics;
  std::unique_ptr<HttpServer> probe;
};

Status Manager::Start(const Context& parent) {
  // Not a structured binding: clang 14 cannot capture one in a lambda.
  auto cancellable = WithCancel(parent);
  Context ctx = cancellable.first;
  CancelFunc cancel = cancellable.second;
  auto endpoints = StartEndpoints();
  if (!endpoints.ok()) {
    cancel();
    return endpoints.status();
  }
  if (Status s = StartRunnables(ctx); !s.ok()) {
    cancel();
    return s;
  }
  // Leader-only work starts on a synced cache.
  platform::thread::Group elect(ctx);
  // Runs beside this thread because Elect blocks for as long as the replica leads, while Start has
  // to watch for failures.
  elect.Go([this, ctx] {
    Elect(ctx);
    return Status();
  });
  WaitForStop(ctx);
  log_.Info("Stopping and waiting for non leader election runnables");
  // After a failure the parent context may still be live, so this is what tells the election and
  // the runnables to stop.
  cancel();
  // Joined before the runnables: until Elect has returned, Lead could still add entries to
  // started_.
  elect.Wait().IgnoreError();  // a lost lease went to Fail already
  JoinRunnables();
  // Closed after the wait, so probes and metrics keep answering during the graceful shutdown.
  endpoints->probe.reset();
  endpoints->metrics.reset();
  std::lock_guard<std::mutex> l(mu_);
  // OK when only the context ended. An error that a runnable returned while stopping is reported
  // as well.
  return first_error_;
}

Result<Manager::Endpoints> Manager::StartEndpoints() {
  Endpoints out;
  if (Enabled(opts_.metrics_bind_address)) {
    // The server stops before Start returns, so the manager outlives it.
    auto server = HttpServer::Start(HttpServerOptions{.bind_address = opts_.metrics_bind_address},
                                    {{"/metrics",
                                      [this] {
                                        HttpResponse r;
                                        r.body =
                                            prometheus::TextSerializer().Serialize(GatherMetrics());
                                        return r;
                                      }},
                                     {kHealthzPath, Ok},
                                     {kReadyzPath, Ok}});
    if (!server.ok()) {
      return Status::Wrap("failed to start metrics server: failed to create listener: ",
                          server.status());
    }
    out.metrics = std::move(server).value();
    std::lock_guard<std::mutex> l(mu_);
    // Asked of the server, not parsed from the address, so it is the port actually in use.
    metrics_port_ = out.metrics->Port();
    log_.Info("Starting metrics server", "bindAddress", opts_.metrics_bind_address);
  }
  if (Enabled(opts_.health_probe_bind_address)) {
    auto server =
        HttpServer::Start(HttpServerOptions{.bind_address = opts_.health_probe_bind_address},
                          {{kHealthzPath, Ok}, {kReadyzPath, Ok}});
    // On this return `out` is destroyed, and the metrics server opened above goes with it.
    if (!server.ok()) {
      return Status::Wrap("failed to start health probes: failed to create listener: ",
                          server.status());
    }
    out.probe = std::move(server).value();
    std::lock_guard<std::mutex> l(mu_);
    probe_port_ = out.probe->Port();
    log_.Info("Starting health probe server", "bindAddress", opts_.health_probe_bind_address);
  }
  return out;
}

Status Manager::StartRunnables(const Context& ctx) {
  std::lock_guard<std::mutex> l(mu_);
  // run_ctx_ is not cleared when a run ends, so a manager can be started once only.
  if (run_ctx_) return Status::Error("manager already started");
  // Set before the loop, as RunOne dereferences it.
  run_ctx_ = ctx;
  for (auto& r : other_runnables_) RunOne(r);
  return Status();
}

void Manager::Lead() {
  std::lock_guard<std::mutex> l(mu_);
  // Set under the same lock as the loop below: an Add that comes later sees it and starts its
  // runnable itself.
  leading_ = true;
  elected_.Set();
  for (auto& r : leader_runnables_) RunOne(r);
}

void Manager::Elect(const Context& ctx) {
  while (!ctx.Done() && !cache_->WaitForCacheSync(ctx)) ctx.WaitFor(std::chrono::milliseconds(10));
  // The context ended during the sync: return without leading, so that leader-only work does not
  // start on an unsynced cache.
  if (ctx.Done()) return;
  if (!opts_.leader_election) {
    Lead();
    return;
  }
  // Created only after the sync, so a replica whose cache is not ready does not compete for the
  // Lease.
  LeaderElector le(
      api_,
      {opts_.leader_election_id, opts_.leader_election_namespace, opts_.leader_election_identity,
       opts_.lease_duration, opts_.renew_deadline, opts_.retry_period},
      log_.WithName("leader-election"));
  if (leader_status_) leader_status_->Set(0);
  if (!le.Acquire(ctx).ok()) return;
  if (leader_status_) leader_status_->Set(1);
  Lead();
  // Blocks for the whole time of leading. It returns OK when the context is cancelled and an error
  // when the lease is lost.
  Status s = le.Renew(ctx);
  if (leader_status_) leader_status_->Set(0);
  // A lost lease ends the whole manager: Fail wakes Start, whose cancel stops the leader-only
  // runnables. The Lease is not contested again in this run.
  if (!s.ok()) Fail(s);
}

void Manager::WaitForStop(const Context& ctx) {
  // The callback takes mu_, so it is registered before mu_ is held: on a
  // context that has already ended it runs at once, on this thread. And
  // it goes only after mu_ is released, since its removal waits for a
  // callback in progress, which may be waiting for mu_.
  auto reg = ctx.OnDone([this] {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> l(mu_);
  // The condition is tested before sleeping, so a runnable that failed during StartRunnables is
  // not missed.
  cv_.wait(l, [&] { return failed_ || ctx.Done(); });
}

void Manager::JoinRunnables() {
  // A runnable that does not return (a call that ignores its context) must
  // not hold the process: after the bound Start returns without it.
  std::list<Started> ended;
  {
    std::unique_lock<std::mutex> l(mu_);
    auto all_ended = [&] {
      for (const auto& t : started_) {
        if (!t.ended) return false;
      }
      return true;
    };
    // False only if some runnable is still going when the time is up; entries that have ended by
    // then are still removed below.
    if (!cv_.wait_for(l, opts_.graceful_shutdown_timeout, all_ended)) {
      int i = 0;
      for (const auto& t : started_) {
        // Counts ended entries too, so the number is the position in started_: an unnamed runnable
        // in third place is logged as "#3".
        ++i;
        if (t.ended) continue;
        const std::string name = t.runnable->Name();
        log_.Error(Status::Error("runnable did not stop"),
                   "runnable did not stop within the graceful shutdown timeout", "runnable",
                   name.empty() ? "#" + std::to_string(i) : name, "timeout",
                   std::to_string(opts_.graceful_shutdown_timeout.count()) + "ms");
      }
    }
    for (auto it = started_.begin(); it != started_.end();) {
      // Taken before the splice, which moves the node into `ended`; stepping from `it` afterwards
      // would walk the wrong list.
      auto next = std::next(it);
      // Moved, not erased, so that tasks and runnables are destroyed when `ended` goes out of
      // scope, after mu_ is released. Entries still running must stay, since their end callbacks
      // write to them.
      if (it->ended) ended.splice(ended.end(), started_, it);
      it = next;
    }
  }
}

}  // namespace platform::manager
