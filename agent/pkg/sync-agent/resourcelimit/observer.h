#ifndef AGENT_PKG_SYNC_AGENT_RESOURCELIMIT_OBSERVER_H_
#define AGENT_PKG_SYNC_AGENT_RESOURCELIMIT_OBSERVER_H_

// The resource-count observer: every interval it counts the objects of each
// limited resource; over a limit it switches the data sync off and marks
// the Agent resource OVER_LIMIT ("Cluster is over limit"), back within the
// limits it switches the sync on and resets the health ("Phase
// unspecified"). Its first pass switches the sync on unless over a limit;
// every pass that counts sets the switch by the count, also when the
// Agent's health already says so (an earlier write of it may have failed).

#include <memory>
#include <optional>
#include <string>

#include "agent/pkg/sync-agent/agent/agent.h"
#include "agent/pkg/sync-agent/resourcelimit/map.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/kube/rest_mapper.h"
#include "platform/log/logger.h"
#include "platform/thread/task.h"

namespace agent::pkg::sync_agent::resourcelimit {

// The request of the reconciles the observer calls for.
inline constexpr char kResourceLimitRequestName[] = "sync-agent-resource-limit";

class ResCountObserver {
 public:
  // `api_reader` reads and writes the Agent uncached.
  ResCountObserver(platform::log_::Logger log, std::shared_ptr<platform::kube::Client> dynamic,
                   std::shared_ptr<platform::kube::RESTMapper> mapper, std::shared_ptr<Map> limits,
                   std::shared_ptr<agent::SyncAgent> agent, Duration poll_interval,
                   std::shared_ptr<platform::kube::Client> api_reader, bool initial,
                   platform::backoff::Policy backoff = kDefaultBackoff);

  // One pass at once, then every interval until `ctx` ends.
  platform::Status Run(const platform::Context& ctx);
  // Run as a task, which holds no thread between passes: what the manager
  // runs. `ctx` outlives it.
  platform::thread::Task<platform::Status> Serve(const platform::Context& ctx);
  // One pass.
  platform::Status ObserveResCountsAndLimits(const platform::Context& ctx);
  // The number of objects of `gvr`, counted page by page.
  platform::Result<int64_t> FetchResCounts(const platform::Context& ctx,
                                           const platform::kube::GroupVersionResource& gvr);

 private:
  platform::Status Decide(const platform::Context& ctx, bool exceeded,
                          platform::kube::Unstructured& agent_cr, const std::string& res_name);
  platform::Status UpdateStateAndReconcile(const platform::Context& ctx,
                                           platform::kube::Unstructured& agent_cr, int64_t from,
                                           int64_t to);
  // Switches the data sync; the switch counts as made once a reconcile
  // (CallToReconcile) has succeeded after it.
  void SetDataSync(bool on);
  // Switches the data sync on or off and reconciles; the Agent is not written.
  platform::Status EnableDataSync(const platform::Context& ctx);
  platform::Status DisableDataSync(const platform::Context& ctx);
  platform::Status CallToReconcile(const platform::Context& ctx);

  platform::log_::Logger log_;
  std::shared_ptr<platform::kube::Client> dynamic_;
  std::shared_ptr<platform::kube::RESTMapper> mapper_;
  std::shared_ptr<Map> limits_;
  std::shared_ptr<agent::SyncAgent> agent_;
  Duration poll_interval_;
  std::shared_ptr<platform::kube::Client> api_reader_;
  bool is_initial_;
  // The data-sync switch as this observer last set it.
  bool asked_on_ = false;
  // That switch once a reconcile made it real; nothing while the reconcile
  // it asked for has not succeeded, so the next pass switches again. The
  // agent's lists in use start empty, so the sync starts off.
  std::optional<bool> sync_on_ = false;
  platform::backoff::Policy backoff_;
};

// Builds the observer: its dynamic client and a REST mapper from one
// discovery of every group (a group whose discovery fails is left out).
platform::Result<std::shared_ptr<ResCountObserver>> NewResCountObserver(
    const platform::Context& ctx, platform::log_::Logger log,
    const platform::kube::ClientConfig& rest_cfg, std::shared_ptr<Map> limits,
    std::shared_ptr<agent::SyncAgent> agent, Duration poll_interval,
    std::shared_ptr<platform::kube::Client> api_reader, bool initial,
    platform::backoff::Policy backoff = kDefaultBackoff);

// The limit keys resolved to served resources; unresolved ones are logged
// and left out.
std::vector<platform::kube::GroupVersionResource> ConvertResource(
    const platform::Context& ctx, platform::kube::RESTMapper& mapper,
    const std::vector<platform::kube::GroupVersionResource>& in, const platform::log_::Logger& log);

}  // namespace agent::pkg::sync_agent::resourcelimit

#endif  // AGENT_PKG_SYNC_AGENT_RESOURCELIMIT_OBSERVER_H_
