#ifndef AGENT_PKG_AGENT_UPGRADER_UPGRADER_H_
#define AGENT_PKG_AGENT_UPGRADER_UPGRADER_H_

// The agent-upgrader controller: once this replica is elected it removes the
// objects of former and deprecated components, once per process.

#include <chrono>
#include <memory>

#include "agent/pkg/cleanup/cleaner.h"
#include "platform/manager/manager.h"
#include "platform/thread/group.h"

namespace agent::pkg::agent_upgrader {

// Settings a test may shorten; the defaults are the production values.
struct UpgraderOptions {
  // Bound of the single pass after election: an API server that stops
  // answering must not hold the thread (and the shut-down that joins it).
  std::chrono::milliseconds pass_timeout = std::chrono::minutes(5);
};

class AgentUpdater : public platform::manager::Reconciler,
                     public std::enable_shared_from_this<AgentUpdater> {
 public:
  ~AgentUpdater() override;

  // Runs the clean-up; the request is ignored and the result always empty.
  platform::Result<platform::manager::ReconcileResult> Reconcile(
      const platform::Context& ctx, const platform::manager::Request& req) override;
  // Registers the controller "agent-upgrader" (no watches), which then owns
  // the upgrader, and starts the thread that reconciles once after election.
  platform::Status SetupWithManager(platform::manager::Manager& mgr);

 private:
  friend platform::Result<std::shared_ptr<AgentUpdater>> NewAgentUpdater(
      platform::manager::Manager& mgr, const platform::log_::KVLogger& log,
      const cleanup::Flags& flags, UpgraderOptions opts);
  AgentUpdater() = default;

  UpgraderOptions opts_;
  std::shared_ptr<platform::manager::Client> client_;
  std::shared_ptr<platform::kube::Client> dynamic_;
  platform::log_::KVLogger log_;
  std::shared_ptr<platform::manager::Scheme> scheme_;
  std::unique_ptr<cleanup::Cleaner> cleaner_;
  // The initial pass; its context ends with the upgrader.
  platform::thread::Group once_{platform::Context::Background()};
};

platform::Result<std::shared_ptr<AgentUpdater>> NewAgentUpdater(platform::manager::Manager& mgr,
                                                                const platform::log_::KVLogger& log,
                                                                const cleanup::Flags& flags,
                                                                UpgraderOptions opts = {});

// Builds the upgrader and sets it up with the manager.
platform::Status AddToManager(platform::manager::Manager& mgr, const platform::log_::KVLogger& log,
                              const cleanup::Flags& flags, UpgraderOptions opts = {});

}  // namespace agent::pkg::agent_upgrader

#endif  // AGENT_PKG_AGENT_UPGRADER_UPGRADER_H_
