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
#include <memory>
#include <mutex>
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

namespace platform::manager {

// What a cache constructor is given.
struct CacheOptions {
  std::shared_ptr<kube::Client> client;
  std::shared_ptr<kube::RESTMapper> mapper;
  std::shared_ptr<Scheme> scheme;
  log_::KVLogger logger;
};

using NewCacheFunc =
    std::function<Result<std::shared_ptr<Cache>>(const kube::ClientConfig&, const CacheOptions&)>;
using MapperProvider =
    std::function<Result<std::shared_ptr<kube::RESTMapper>>(std::shared_ptr<kube::Client>)>;

// The ordinary cache: an InformerCache.
Result<std::shared_ptr<Cache>> NewInformerCache(const kube::ClientConfig& config,
                                                const CacheOptions& opts);

// Paths of the probe endpoint (and, for older probes, of the metrics
// endpoint) that answer "ok" at once: they never wait for the registry.
inline constexpr char kHealthzPath[] = "/healthz";
inline constexpr char kReadyzPath[] = "/readyz";

struct ManagerOptions {
  std::shared_ptr<Scheme> scheme;
  // "host:port", ":port" (every interface) or "0" (no endpoint).
  std::string metrics_bind_address = ":8080";
  // Where /healthz and /readyz listen, apart from the metrics: the same
  // forms, "0" or empty for none.
  std::string health_probe_bind_address = "0";
  bool leader_election = false;
  // The Lease's name.
  std::string leader_election_id;
  // Empty: the pod's namespace (POD_NAMESPACE or the service-account file).
  std::string leader_election_namespace;
  // Empty: host name and a random suffix.
  std::string leader_election_identity;
  std::chrono::milliseconds lease_duration{std::chrono::seconds(15)};
  std::chrono::milliseconds renew_deadline{std::chrono::seconds(10)};
  std::chrono::milliseconds retry_period{std::chrono::seconds(2)};
  // Empty: NewInformerCache.
  NewCacheFunc new_cache;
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

class Manager {
 public:
  static Result<std::unique_ptr<Manager>> New(const kube::ClientConfig& config,
                                              ManagerOptions opts);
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

  std::shared_ptr<Client> GetClient() const { return client_; }
  // Reads straight from the API server.
  std::shared_ptr<Client> GetAPIReader() const { return api_reader_; }
  std::shared_ptr<Cache> GetCache() const { return cache_; }
  std::shared_ptr<Scheme> GetScheme() const { return scheme_; }
  std::shared_ptr<kube::RESTMapper> GetRESTMapper() const { return mapper_; }
  std::shared_ptr<kube::Client> GetAPIClient() const { return api_; }
  const kube::ClientConfig& GetConfig() const { return config_; }
  std::shared_ptr<EventRecorder> GetEventRecorderFor(const std::string& name);
  std::shared_ptr<prometheus::Registry> GetMetricsRegistry() const { return registry_; }
  // What /metrics serves: the registry's families, the Kubernetes client's
  // and the process's, with the work in progress of the controllers brought
  // up to date.
  std::vector<prometheus::MetricFamily> GatherMetrics() const;
  const log_::KVLogger& GetLogger() const { return log_; }
  // The port the metrics endpoint listens on (0 before Start or when off).
  int MetricsPort() const;
  // The port the probe endpoint listens on (0 before Start or when off).
  int ProbePort() const;

 private:
  Manager() = default;
  void RunOne(std::shared_ptr<Runnable> r);
  void Fail(const Status& s);

  kube::ClientConfig config_;
  ManagerOptions opts_;
  log_::KVLogger log_;
  std::shared_ptr<kube::Client> api_;
  std::shared_ptr<Scheme> scheme_;
  std::shared_ptr<kube::RESTMapper> mapper_;
  std::shared_ptr<Cache> cache_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<Client> api_reader_;
  std::shared_ptr<prometheus::Registry> registry_ = std::make_shared<prometheus::Registry>();
  ProcessCollector process_metrics_;
  // With leader election: 1 while this replica holds the lease, else 0.
  prometheus::Gauge* leader_status_ = nullptr;
  std::unique_ptr<EventBroadcaster> events_;
  Latch elected_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Runnable>> leader_runnables_;
  std::vector<std::shared_ptr<Runnable>> other_runnables_;
  std::set<std::string> controller_names_;
  // The controllers made here, whose work in progress each scrape reads.
  std::vector<std::shared_ptr<Controller>> controllers_;
  std::optional<Context> run_ctx_;
  bool leading_ = false;
  Status first_error_;
  bool failed_ = false;
  // A started runnable's thread; `ended` is set under mu_ as it returns.
  struct Started {
    std::shared_ptr<Runnable> runnable;
    bool ended = false;
    std::thread thread;
  };
  // A list: each thread refers to its own entry.
  std::list<Started> threads_;
  int metrics_port_ = 0;
  int probe_port_ = 0;
};

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_MANAGER_H_
