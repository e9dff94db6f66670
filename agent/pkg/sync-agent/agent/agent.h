#ifndef AGENT_PKG_SYNC_AGENT_AGENT_AGENT_H_
#define AGENT_PKG_SYNC_AGENT_AGENT_AGENT_H_

// The sync agent: keeps one observer per served group-version-resource of
// the configured lists (watch or poll, as the resource's verbs allow), and
// sends what the observers report to the ingest service through a single
// sender. Secrets are never observed; the intents API group always is.
// It composes four parts, a file each: the observers (observers.h), the CRD
// watch (crd_watch.h), the sender (sender.h) and the retry dispatcher
// (retry.h); what is left here is the reconcile that decides which
// resources are observed.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/pkg/event/stream/stream.h"
#include "agent/pkg/sync-agent/agent/crd_watch.h"
#include "agent/pkg/sync-agent/agent/observers.h"
#include "agent/pkg/sync-agent/agent/retry.h"
#include "agent/pkg/sync-agent/agent/sender.h"
#include "agent/pkg/sync-agent/config/config.h"
#include "agent/pkg/sync-agent/observer/event.h"
#include "agent/pkg/sync-agent/observer/observer.h"
#include "agent/pkg/sync-agent/observer/reflector.h"
#include "intents/pkg/apis/intents/v1alpha1/types.h"
#include "platform/backoff/backoff.h"
#include "platform/chan/channel.h"
#include "platform/context/context.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/kube/gvk.h"
#include "platform/kube/rest_mapper.h"
#include "platform/kube/unstructured.h"
#include "platform/log/logger.h"
#include "platform/manager/client.h"
#include "platform/manager/controller.h"
#include "platform/manager/recorder.h"
#include "platform/status/status.h"

namespace agent::pkg::sync_agent::agent {

// What the resource-count observer drives.
class SyncAgent {
 public:
  virtual ~SyncAgent() = default;
  // Stops and forgets every observer; later reconciles build none. Safe to
  // call more than once.
  virtual void Close() = 0;
  // Starts and stops observers so that each kind the cluster serves and the
  // sync lists name has one. One reconcile runs at a time.
  virtual platform::Result<platform::manager::ReconcileResult> Reconcile(
      const platform::Context& ctx, const Request& req) = 0;
  // The CRD watcher, the sender and the retry dispatcher, until one fails
  // or `ctx` ends.
  virtual platform::Status Run(const platform::Context& ctx) = 0;
  // True switches the data sync off, false on; the caller reconciles.
  virtual void SetResourcesToEmpty(bool empty) = 0;
  // Queues a retried reconcile; never blocks (a full queue drops it).
  virtual void TriggerReconcile(const Request& req, Duration retry_duration,
                                Duration retry_interval) = 0;
};

// Timings a test may shorten; the defaults are the production values.
struct AgentOptions {
  // Pause before the reconcile a CRD change calls for.
  Duration crd_reconcile_delay = std::chrono::seconds(15);
  // Retried reconciles start here; their cap and bound come from the request.
  Duration retry_initial_interval = std::chrono::milliseconds(500);
  Duration sync_config_timeout = std::chrono::seconds(30);
  observer::ReflectorOptions reflector;
  Duration poll_stop_wait = std::chrono::seconds(5);
  // The events queued for the sender, by count and by bytes: a count alone
  // lets events of large objects take far more than the process has.
  size_t event_capacity = 1000;
  size_t event_bytes = 16 << 20;
  size_t retry_capacity = 100;
};

class Agent : public SyncAgent,
              public platform::manager::Reconciler,
              public std::enable_shared_from_this<Agent> {
 public:
  static platform::Result<std::shared_ptr<Agent>> New(
      const platform::Context& ctx, platform::log_::Logger log,
      std::shared_ptr<config::AgentConfig> agent_config,
      const platform::kube::ClientConfig& rest_cfg,
      std::shared_ptr<platform::manager::Client> client,
      std::shared_ptr<platform::manager::EventRecorder> recorder,
      std::shared_ptr<event::stream::Stream> stream, AgentOptions opts = {});
  ~Agent() override;

  void Close() override;
  platform::Result<platform::manager::ReconcileResult> Reconcile(const platform::Context& ctx,
                                                                 const Request& req) override;
  platform::Status Run(const platform::Context& ctx) override;
  void SetResourcesToEmpty(bool empty) override;
  void TriggerReconcile(const Request& req, Duration retry_duration,
                        Duration retry_interval) override;

  // The group-version-resources observed now, with true for a watch.
  std::map<platform::kube::GroupVersionResource, bool> Observed() const;

  struct Private {};
  Agent(Private, platform::log_::Logger log, std::shared_ptr<config::AgentConfig> agent_config,
        platform::kube::ClientConfig rest_cfg, std::shared_ptr<platform::manager::Client> client,
        std::shared_ptr<platform::manager::EventRecorder> recorder,
        std::shared_ptr<platform::kube::Client> dynamic,
        std::shared_ptr<event::stream::Stream> stream, AgentOptions opts);

 private:
  using GVR = platform::kube::GroupVersionResource;

  struct Discovered {
    std::vector<GVR> watchable;
    std::vector<GVR> listable;
    std::shared_ptr<platform::kube::RESTMapper> mapper;
    platform::Status err;
  };
  Discovered Discover(const platform::Context& ctx);
  std::vector<GVR> Intersect(const std::vector<GVR>& available,
                             const std::vector<config::GroupResource>& configured) const;
  // The group-resources a reconcile observes (the intents group aside).
  struct Lists {
    std::vector<config::GroupResource> watch;
    std::vector<config::GroupResource> poll;
  };
  // Empty while the data sync is off; else the lists of the last
  // SyncConfiguration read, or the configured lists when there is none.
  Lists DesiredLists() const;
  // Whether the lists in use are those of the SyncConfiguration `req` names.
  bool InUse(const Request& req) const;
  // The most recently changed SyncConfiguration (highest resource version)
  // other than `gone`, nothing when there is none, or why they could not be
  // listed.
  platform::Result<std::optional<platform::kube::Unstructured>> NewestSyncConfiguration(
      const platform::Context& ctx, const platform::kube::GroupVersionKind& kind,
      const Request& gone);
  // The SyncConfiguration a reconcile takes its lists from: the request's
  // own, or the one that replaces it when it was in use and is gone (then
  // the lists in use are dropped first). No source: none (the configured
  // lists), or a read that failed (`err`; the lists in use stay).
  struct SyncConfigSource {
    std::optional<Request> source;
    platform::kube::Unstructured object;
    platform::Status err;
  };
  SyncConfigSource ReadSyncConfiguration(const platform::Context& ctx, const Request& req);
  // The source's spec, or nothing (logged) when it does not decode.
  std::optional<intents::pkg::apis::intents::v1alpha1::SyncConfigurationSpec> DecodeSpec(
      const SyncConfigSource& read) const;
  // Takes the spec's poll and resync intervals where they are within
  // bounds; whether the poll interval changed.
  bool ApplyIntervals(const std::string& object,
                      const intents::pkg::apis::intents::v1alpha1::SyncConfigurationSpec& spec);
  // The spec's entries as group-resources; a malformed one is logged and
  // left out.
  std::vector<config::GroupResource> ParseEntries(const std::string& object,
                                                  const std::vector<std::string>& entries) const;
  // Lists and watches the CRDs on the observers' reflector, with their
  // options; always OK.
  platform::Status WatchCRDs(const platform::Context& ctx, const std::string& pod_namespace);
  // Reconciles, after the pause, for a CRD added without an observer or
  // deleted with one, of a resource the intents group or the lists name.
  void OnCRDChange(const platform::Context& ctx, const std::string& pod_namespace,
                   const CRDSummary& crd, bool deleted);

  platform::log_::Logger log_;
  std::shared_ptr<config::AgentConfig> agent_config_;
  platform::kube::ClientConfig rest_cfg_;
  std::shared_ptr<platform::manager::Client> client_;
  std::shared_ptr<platform::manager::EventRecorder> recorder_;
  std::shared_ptr<platform::kube::Client> dynamic_;
  std::shared_ptr<event::stream::Stream> stream_;
  AgentOptions opts_;
  // The intervals as single words, read and written whole.
  std::atomic<int64_t> poll_interval_ns_;
  std::atomic<int64_t> resync_interval_ns_;

  // The data-sync switch: off until the resource-count check turns it on.
  std::atomic<bool> data_sync_on_{false};
  // The lists of the SyncConfiguration read last, kept until a reconcile
  // of that object finds it gone; then those of the most recently changed
  // one left, if any.
  struct SyncLists {
    Request key;
    std::vector<config::GroupResource> watch;
    std::vector<config::GroupResource> poll;
  };
  mutable std::mutex sync_config_mu_;
  std::optional<SyncLists> sync_config_;
  // Serialises reconciles.
  std::mutex reconcile_mu_;

  // What the observers send and the sender drains.
  std::shared_ptr<observer::EventChannel> events_;
  ObserverSet observers_;
  EventSender sender_;
  RetryDispatcher retries_;
};

// The sync agent's request name prefix of CRD-triggered reconciles.
inline constexpr char kInternalCRDPrefix[] = "internal-crd-";

}  // namespace agent::pkg::sync_agent::agent

#endif  // AGENT_PKG_SYNC_AGENT_AGENT_AGENT_H_
