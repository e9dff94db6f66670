#ifndef AGENT_CMD_AGENT_SETUP_H_
#define AGENT_CMD_AGENT_SETUP_H_

// The setup options that start-up hands to the wiring of each sub-agent, and
// the four wiring steps. A wiring step registers its sub-agent's controllers
// and runnables with the manager and returns the function that closes what
// it opened; nothing runs until the manager starts.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/cmd/agent/close_stack.h"
#include "agent/cmd/agent/config.h"
#include "agent/pkg/event/stream/stream.h"
#include "agent/pkg/intent-agent/cache/intent_reader.h"
#include "agent/pkg/intent-agent/client/intent_client.h"
#include "agent/pkg/intent-agent/common/detach_lock.h"
#include "extension-framework/pkg/clustermetadata/clustermetadata.h"
#include "extension-framework/pkg/config/client_context.h"
#include "extension-framework/pkg/config/dial_ahead.h"
#include "extension-framework/pkg/pelagon/pelagon.h"
#include "platform/context/context.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/manager/manager.h"
#include "platform/manager/watch_manager.h"
#include "platform/status/status.h"

namespace agent::cmd::agent {

// What every wiring step reads; no step changes it. The steps borrow the
// manager and the watch manager, which start-up owns for longer than any
// step; what a step hands on to a controller or runnable that outlives it is
// shared.
struct SetupOptions {
  ::agent::cmd::agent::Config config;
  std::string cluster_uid;
  std::shared_ptr<pkg::intent_agent::common::DetachLock> detach_lock;
  platform::Context detach_ctx = platform::Context::Background();
  platform::CancelFunc detach_ctx_cancel;
  // Null only in tests that build no manager.
  platform::manager::Manager* manager = nullptr;
  std::shared_ptr<pkg::intent_agent::client::IntentStatusWriter> intent_status_writer;
  // The intents the manager's cache serves, as the reconcilers read them.
  std::shared_ptr<pkg::intent_agent::cache::IntentReader> intents;
  std::shared_ptr<platform::kube::Client> kubernetes_client_set;
  platform::manager::WatchManager* watch_manager = nullptr;
  platform::kube::ClientConfig rest_config;
  // The first connections of ConnectionsDialledAhead, dialled while
  // start-up does its other steps; null (tests): each is dialled at its
  // step.
  std::shared_ptr<extension_framework::pkg::config::DialsAhead> dials_ahead;
  // The cluster metadata, discovered while start-up does its other steps
  // (waits for it); unset (tests): the health wiring discovers it then.
  std::function<extension_framework::pkg::clustermetadata::DiscoveryResult()> cluster_metadata;

  // A fresh client context over `rest_config` for the control-plane calls
  // of `caller`: the one dialled ahead for it, when there is one.
  std::unique_ptr<extension_framework::pkg::config::ClientContext> ClientContextFor(
      const std::string& caller) const;
  // Dials a new control-plane connection (nothing is shared between calls)
  // from a fresh client context over the manager's client configuration.
  platform::Result<std::shared_ptr<extension_framework::pkg::pelagon::GrpcClientConn>> GrpcConn(
      const platform::Context& ctx) const;
  // Opens a new ingest event stream for `component` (dialled and opened
  // now); its logger carries "component" and "sub-component" =
  // "event-stream". `stream_opts` lets tests shorten its timings.
  platform::Result<std::unique_ptr<pkg::event::stream::Stream>> EventStream(
      const platform::Context& ctx, const std::string& component,
      pkg::event::stream::StreamOptions stream_opts = {}) const;
};

// The wiring's control-plane callers whose first connection start-up may
// dial ahead: the sub-agents' event streams (by component name) and the
// resource-limit map.
std::vector<std::string> ConnectionsDialledAhead(bool package_mode);

// The intent agent's controllers and cleaner.
platform::Status SetupIntentAgent(const platform::Context& ctx, const SetupOptions& opts);
// The sync agent; closes its event stream, then its observers.
platform::Result<CloseFunc> SetupSyncAgent(const platform::Context& ctx, const SetupOptions& opts);
// The cluster-health pipeline; closes its event stream.
platform::Result<CloseFunc> RunHealthExtension(const platform::Context& ctx,
                                               const SetupOptions& opts);
// Package mode only: the updater runnables; closes their stream and
// connection.
platform::Result<CloseFunc> SetupRunnables(const platform::Context& ctx, const SetupOptions& opts);

namespace internal_setup {

// One updater runnable of the wiring: its name and its constructor.
struct UpdaterEntry {
  std::string name;
  std::function<platform::Result<std::shared_ptr<platform::manager::Runnable>>()> make;
};
using UpdaterTable = std::function<std::vector<UpdaterEntry>(
    const platform::Context& ctx, const SetupOptions& opts,
    std::shared_ptr<extension_framework::pkg::pelagon::GrpcClientConn> conn,
    std::shared_ptr<pkg::event::stream::Stream> stream)>;

// The updater runnables in construction order; the extension handler only
// when POLICY_EXTENSION_ENABLED exists (whatever its value).
std::vector<UpdaterEntry> UpdaterRunnables(
    const platform::Context& ctx, const SetupOptions& opts,
    std::shared_ptr<extension_framework::pkg::pelagon::GrpcClientConn> conn,
    std::shared_ptr<pkg::event::stream::Stream> stream);

// SetupRunnables over `table`.
platform::Result<CloseFunc> SetupRunnablesWith(const platform::Context& ctx,
                                               const SetupOptions& opts, const UpdaterTable& table);

}  // namespace internal_setup

}  // namespace agent::cmd::agent

#endif  // AGENT_CMD_AGENT_SETUP_H_
