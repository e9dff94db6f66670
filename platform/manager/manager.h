#ifndef PLATFORM_MANAGER_MANAGER_H_
#define PLATFORM_MANAGER_MANAGER_H_

// The controller manager: owns the shared cache, the clients, the event
// recorders and the metrics registry, and runs caches, controllers and other
// runnables, the leader-only ones only while this replica holds the lease.

#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/kube/dynamic_rest_mapper.h"
#include "platform/kube/rest_mapper.h"
#include "platform/log/kv.h"
#include "platform/log/kv_root.h"
#include "platform/manager/cache.h"
#include "platform/manager/client.h"
#include "platform/manager/controller.h"
#include "platform/manager/latch.h"
#include "platform/manager/leader_election.h"
#include "platform/manager/process_collector.h"
#include "platform/manager/recorder.h"
#include "platform/manager/runnable.h"
#include "platform/manager/scheme.h"
#include "platform/thread/pool.h"
#include "platform/thread/task.h"

namespace platform::manager {

// What a cache constructor is given.
struct CacheOptions {
  // The manager's API client.
  std::shared_ptr<kube::Client> client;
  // The manager's REST mapper.
  std::shared_ptr<kube::RESTMapper> mapper;
  // The manager's scheme.
  std::shared_ptr<Scheme> scheme;
  // The manager's logger.
  log_::KVLogger logger;
  // ManagerOptions::trims.
  std::map<kube::GroupVersionKind, TrimFunc> trims;
};

// Makes the manager's cache (ManagerOptions::new_cache).
using NewCacheFunc =
    std::function<Result<std::shared_ptr<Cache>>(const kube::ClientConfig&, const CacheOptions&)>;
// Makes the manager's REST mapper over its API client
// (ManagerOptions::mapper_provider).
using MapperProvider =
    std::function<Result<std::shared_ptr<kube::RESTMapper>>(std::shared_ptr<kube::Client>)>;

// The ordinary cache: an InformerCache.
Result<std::shared_ptr<Cache>> NewInformerCache(const kube::ClientConfig& config,
                                                const CacheOptions& opts);

// Paths of the probe endpoint (and, for older probes, of the metrics
// endpoint) that answer "ok" at once: they never wait for the registry.
inline constexpr char kHealthzPath[] = "/healthz";
// See kHealthzPath.
inline constexpr char kReadyzPath[] = "/readyz";

// How Manager::New builds a manager.
struct ManagerOptions {
  // The kinds the clients and the cache know; empty: a scheme of its own.
  std::shared_ptr<Scheme> scheme;
  // "host:port", ":port" (every interface) or "0" (no endpoint).
  std::string metrics_bind_address = ":8080";
  // Where /healthz and /readyz listen, apart from the metrics: the same
  // forms, "0" or empty for none.
  std::string health_probe_bind_address = "0";
  // Run the leader-only runnables only while this replica holds the Lease.
  bool leader_election = false;
  // The Lease's name.
  std::string leader_election_id;
  // Empty: the pod's namespace (POD_NAMESPACE or the service-account file).
  std::string leader_election_namespace;
  // Empty: host name and a random suffix.
  std::string leader_election_identity;
  // How long a Lease holds without renewal; longer than renew_deadline.
  std::chrono::milliseconds lease_duration{std::chrono::seconds(15)};
  // How long the leader tries to renew before it gives up the lead.
  std::chrono::milliseconds renew_deadline{std::chrono::seconds(10)};
  // The wait between two attempts to acquire or renew.
  std::chrono::milliseconds retry_period{std::chrono::seconds(2)};
  // Empty: NewInformerCache.
  NewCacheFunc new_cache;
  // What the cache keeps of the objects of these kinds (all of each
  // object for any other kind): the process reads no more of them.
  std::map<kube::GroupVersionKind, TrimFunc> trims;
  // Empty: NewRESTMapper.
  MapperProvider mapper_provider;
  // Unstructured objects are read from the cache like typed ones (the only
  // behaviour here; kept so callers can say so).
  bool cache_unstructured = true;
  // Allow two controllers of one name.
  bool skip_name_validation = false;
  // Where the framework logs; by default the process's key/value logger.
  log_::KVLogger logger = log_::ProcessKVLogger();
  // The API client; empty: one is made from the configuration.
  std::shared_ptr<kube::Client> client;
  // How long Start waits, once stopping, for the runnables to return. Those
  // still running then are logged and joined only when the manager is
  // destroyed, so that Start's caller can close what holds them.
  std::chrono::milliseconds graceful_shutdown_timeout{std::chrono::seconds(30)};
};

// The mapper a manager uses unless told otherwise: the dynamic REST mapper
// reading discovery on first use, and again at once for a kind it does not
// know (kinds installed at run time are found, unknown ones fail fast).
Result<std::shared_ptr<kube::DynamicRESTMapper>> NewRESTMapper(
    std::shared_ptr<kube::Client> client, log_::KVLogger log = log_::KVLogger());

// Owns what the controllers share and runs them; see the file comment.
class Manager {
 public:
  // Builds the API client (unless given), the REST mapper, the cache and
  // the clients over it; fails on leader-election options that cannot
  // work. Nothing is read from the server yet.
  static Result<std::unique_ptr<Manager>> New(const kube::ClientConfig& config,
                                              ManagerOptions opts);
  // Joins the runnables Start left running, then stops the event recorders.
  ~Manager();

  // Registers a runnable; ones added after Start start at once (leader-only
  // ones once elected).
  Status Add(std::shared_ptr<Runnable> r);
  // A controller added to the manager. Names must be unique unless
  // validation is skipped.
  Result<std::shared_ptr<Controller>> NewController(const std::string& name,
                                                    std::shared_ptr<Reconciler> reconciler,
                                                    ControllerOptions opts = {});

  // Set once this replica is elected (at once after Start without leader
  // election).
  const Latch& Elected() const { return elected_; }

  // Runs everything until `ctx` ends (OK) or a runnable, controller or the
  // leader election fails; then stops the rest, waits for them at most the
  // graceful shutdown time-out and returns that error.
  Status Start(const Context& ctx);

  // Reads from the cache, writes to the API server.
  std::shared_ptr<Client> GetClient() const { return client_; }
  // Reads straight from the API server.
  std::shared_ptr<Client> GetAPIReader() const { return api_reader_; }
  // The shared cache, started with the manager on every replica.
  std::shared_ptr<Cache> GetCache() const { return cache_; }
  // The kinds the clients and the cache know.
  std::shared_ptr<Scheme> GetScheme() const { return scheme_; }
  // Maps kinds to resources for the clients and the cache.
  std::shared_ptr<kube::RESTMapper> GetRESTMapper() const { return mapper_; }
  // The API client under everything else.
  std::shared_ptr<kube::Client> GetAPIClient() const { return api_; }
  // The configuration the manager was built from.
  const kube::ClientConfig& GetConfig() const { return config_; }
  // An event recorder whose events name `name` as their source.
  std::shared_ptr<EventRecorder> GetEventRecorderFor(const std::string& name);
  // Where the controllers' and the framework's metrics are registered.
  std::shared_ptr<prometheus::Registry> GetMetricsRegistry() const { return registry_; }
  // What /metrics serves: the registry's families, the Kubernetes client's
  // and the process's, with the work in progress of the controllers brought
  // up to date.
  std::vector<prometheus::MetricFamily> GatherMetrics() const;
  // Where the framework logs.
  const log_::KVLogger& GetLogger() const { return log_; }
  // The port the metrics endpoint listens on (0 before Start or when off).
  int MetricsPort() const;
  // The port the probe endpoint listens on (0 before Start or when off).
  int ProbePort() const;

 private:
  // The metrics and probe listeners of one Start (manager.cc).
  struct Endpoints;

  // Built by New.
  Manager() = default;
  // Starts `r`'s task on the runnables' pool; called with mu_ held and
  // run_ctx_ set.
  void RunOne(std::shared_ptr<Runnable> r);
  // Keeps the first failure and wakes Start.
  void Fail(const Status& s);

  // The steps of Start, in order.
  // Opens the metrics and probe endpoints that are enabled.
  Result<Endpoints> StartEndpoints();
  // Starts the runnables that need no leader; fails once started already.
  Status StartRunnables(const Context& ctx);
  // Waits for the cache to sync, then (with leader election) for the
  // Lease, starts the leader-only runnables and keeps the Lease renewed.
  void Elect(const Context& ctx);
  // Starts the leader-only runnables, now and as they are added.
  void Lead();
  // Blocks until `ctx` ends or something fails.
  void WaitForStop(const Context& ctx);
  // Waits at most the graceful shutdown time-out for the runnables to
  // return, logs those that did not and forgets the others.
  void JoinRunnables();

  // See GetConfig.
  kube::ClientConfig config_;
  // As New was given them, the leader-election defaults filled in.
  ManagerOptions opts_;
  // See GetLogger.
  log_::KVLogger log_;
  // See GetAPIClient.
  std::shared_ptr<kube::Client> api_;
  // See GetScheme.
  std::shared_ptr<Scheme> scheme_;
  // See GetRESTMapper.
  std::shared_ptr<kube::RESTMapper> mapper_;
  // See GetCache.
  std::shared_ptr<Cache> cache_;
  // See GetClient.
  std::shared_ptr<Client> client_;
  // See GetAPIReader.
  std::shared_ptr<Client> api_reader_;
  // See GetMetricsRegistry.
  std::shared_ptr<prometheus::Registry> registry_ = std::make_shared<prometheus::Registry>();
  // The process's own families, read from /proc/self at each scrape.
  ProcessCollector process_metrics_;
  // With leader election: 1 while this replica holds the lease, else 0.
  prometheus::Gauge* leader_status_ = nullptr;
  // Sends the recorders' events; shut down with the manager.
  std::unique_ptr<EventBroadcaster> events_;
  // See Elected.
  Latch elected_;

  // Guards everything below.
  mutable std::mutex mu_;
  // Signalled on a failure, on the end of the run's context and as a
  // runnable returns.
  std::condition_variable cv_;
  // The runnables that run only on the leader.
  std::vector<std::shared_ptr<Runnable>> leader_runnables_;
  // The runnables that run on every replica (the cache first).
  std::vector<std::shared_ptr<Runnable>> other_runnables_;
  // The controller names taken so far.
  std::set<std::string> controller_names_;
  // The controllers made here, whose work in progress each scrape reads.
  std::vector<std::shared_ptr<Controller>> controllers_;
  // The context of the run, set once Start has begun.
  std::optional<Context> run_ctx_;
  // Set once the leader-only runnables have started.
  bool leading_ = false;
  // The first failure; Start returns it.
  Status first_error_;
  // Set with first_error_.
  bool failed_ = false;
  // A started runnable's task and the context it runs with (the task
  // refers to it); `ended` is set under mu_ as the task ends.
  struct Started {
    std::shared_ptr<Runnable> runnable;
    Context ctx = Context::Background();
    std::optional<thread::Task<Status>> task;
    bool ended = false;
  };
  // A list: each task's end refers to its own entry.
  std::list<Started> started_;
  // Runs the runnables' tasks: a thread for each runnable that blocks in
  // Start, and for each step of a task runnable while it runs. Bounded
  // only to stop a runaway: a runnable queued behind blocked ones would
  // never start. The destructor waits for every task's end first.
  thread::Pool pool_{thread::PoolOptions{.min_threads = 0,
                                         .max_threads = 4096,
                                         .idle_exit = std::chrono::seconds(5),
                                         .name = "runnable"}};
  // See MetricsPort.
  int metrics_port_ = 0;
  // See ProbePort.
  int probe_port_ = 0;
};

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_MANAGER_H_
