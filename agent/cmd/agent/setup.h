#ifndef AGENT_CMD_AGENT_SETUP_H_
#define AGENT_CMD_AGENT_SETUP_H_

// The setup options that start-up hands to the wiring of each sub-agent, and
// the four wiring steps. A wiring step registers its sub-agent's controllers
// and runnables with the manager and returns the function that closes what
// it opened; nothing runs until the manager starts.

#include <functional>
#include <memory>
#include <string>

#include "agent/cmd/agent/close_stack.h"
#include "agent/cmd/agent/config.h"
#include "agent/pkg/event/stream/stream.h"
#include "agent/pkg/intent-agent/client/intent_client.h"
#include "agent/pkg/intent-agent/common/detach_lock.h"
#include "extension-framework/pkg/pelagon/pelagon.h"
#include "platform/context/context.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/manager/manager.h"
#include "platform/manager/watch_manager.h"
#include "platform/status/status.h"

namespace agent::cmd::agent {

// What every wiring step reads. The fields keep the names of the wiring
// contract, so `Config` and `DetachLock` are named after their types.
struct SetupOptions {
  ::agent::cmd::agent::Config Config;
  std::string ClusterUID;
  std::shared_ptr<pkg::intent_agent::common::DetachLock> DetachLock;
  platform::Context DetachCtx = platform::Context::Background();
  platform::CancelFunc DetachCtxCancel;
  platform::manager::Manager* Manager = nullptr;
  std::shared_ptr<pkg::intent_agent::client::IntentStatusWriter> IntentStatusWriter;
  std::shared_ptr<platform::kube::Client> KubernetesClientSet;
  std::shared_ptr<platform::manager::WatchManager> WatchManager;
  platform::kube::ClientConfig RestConfig;

  // Dials a new control-plane connection (nothing is shared between calls)
  // from a fresh client context over the manager's client configuration.
  platform::Result<std::shared_ptr<extension_framework::pkg::pelagon::GrpcClientConn>> grpcConn(
      const platform::Context& ctx) const;
  // Opens a new ingest event stream for `component` (dialled and opened
  // now); its logger carries "component" and "sub-component" =
  // "event-stream". `streamOpts` lets tests shorten its timings.
  platform::Result<std::unique_ptr<pkg::event::stream::Stream>> eventStream(
      const platform::Context& ctx, const std::string& component,
      pkg::event::stream::StreamOptions streamOpts = {}) const;
};

// The intent agent's controllers and cleaner.
platform::Status setupIntentAgent(const platform::Context& ctx, SetupOptions& opts);
// The sync agent; closes its event stream, then its observers.
platform::Result<CloseFunc> setupSyncAgent(const platform::Context& ctx, SetupOptions& opts);
// The cluster-health pipeline; closes its event stream.
platform::Result<CloseFunc> runHealthExtension(const platform::Context& ctx, SetupOptions& opts);
// Package mode only: the updater runnables; closes their stream and
// connection.
platform::Result<CloseFunc> setupRunnables(const platform::Context& ctx, SetupOptions& opts);

namespace internal_setup {

// One updater runnable of the wiring: its name and its constructor.
struct UpdaterEntry {
  std::string name;
  std::function<platform::Result<std::shared_ptr<platform::manager::Runnable>>()> make;
};
using UpdaterTable = std::function<std::vector<UpdaterEntry>(
    const platform::Context& ctx, SetupOptions& opts,
    std::shared_ptr<extension_framework::pkg::pelagon::GrpcClientConn> conn,
    std::shared_ptr<pkg::event::stream::Stream> stream)>;

// The updater runnables in construction order; the extension handler only
// when POLICY_EXTENSION_ENABLED exists (whatever its value).
std::vector<UpdaterEntry> UpdaterRunnables(
    const platform::Context& ctx, SetupOptions& opts,
    std::shared_ptr<extension_framework::pkg::pelagon::GrpcClientConn> conn,
    std::shared_ptr<pkg::event::stream::Stream> stream);

// setupRunnables over `table`.
platform::Result<CloseFunc> SetupRunnablesWith(const platform::Context& ctx, SetupOptions& opts,
                                               const UpdaterTable& table);

}  // namespace internal_setup

}  // namespace agent::cmd::agent

#endif  // AGENT_CMD_AGENT_SETUP_H_
