#ifndef AGENT_PKG_SETUP_INTENT_CACHE_H_
#define AGENT_PKG_SETUP_INTENT_CACHE_H_

// Start-up's pieces for intents: the intent client over the control-plane
// connection (also the intent status writer), the client map that feeds the
// control-plane informer cache, and over that cache the reconcilers' intent
// reader and the cache function the controller manager calls to build its
// delegating cache.

#include <grpcpp/channel.h>

#include <chrono>
#include <memory>
#include <string>

#include "agent/pkg/intent-agent/cache/intent_reader.h"
#include "agent/pkg/intent-agent/client/intent_client.h"
#include "extension-framework/pkg/config/client_context.h"
#include "informer/pkg/client/client_map.h"
#include "platform/log/kv.h"
#include "platform/manager/manager.h"

namespace agent::pkg::setup {

// How often the intent informer lists and watches anew.
inline constexpr std::chrono::minutes kIntentResyncPeriod{15};

// The intent client over `conn`, decorating each call with `decorator`.
std::shared_ptr<intent_agent::client::IntentClient> NewIntentClient(
    const std::string& cluster_rid, std::shared_ptr<grpc::ChannelInterface> conn,
    std::shared_ptr<intent_agent::client::ContextDecorator> decorator);

// A client map with the one entry intent kind -> `intent_client`, without a
// writer.
std::shared_ptr<informer::pkg::client::ClientMap> NewIntentClientMap(
    std::shared_ptr<informer::pkg::cache::ListerWatcher> intent_client);

// The control-plane informer cache over `clients`: logger "informer",
// object-reference keys, intents keyed by name and relisted every 15
// minutes.
std::shared_ptr<informer::pkg::cache::InformerCache> NewIntentInformerCache(
    const platform::log_::KVLogger& logger,
    std::shared_ptr<informer::pkg::client::ClientMap> clients);

// The manager's cache function: the manager's ordinary cache, and the
// delegating cache over it and `intents`.
platform::manager::NewCacheFunc NewDelegatingCacheFunc(
    std::shared_ptr<informer::pkg::cache::InformerCache> intents);

// NewDelegatingCacheFunc over a new NewIntentInformerCache.
platform::manager::NewCacheFunc NewInformerCacheFunc(
    const platform::log_::KVLogger& logger,
    std::shared_ptr<informer::pkg::client::ClientMap> clients);

// Dials the control plane through the client's control-plane context:
// "obtaining QALM control context: " before a failure of the context, the
// dial's own failure as it is.
platform::Result<std::shared_ptr<extension_framework::pkg::pelagon::GrpcClientConn>> ConnectGRPC(
    const platform::Context& ctx, extension_framework::pkg::config::ClientContext& client_context);

// What ClientsWithAuth hands to start-up.
struct IntentClients {
  // The manager's cache function.
  platform::manager::NewCacheFunc cache_func;
  // The reconcilers' reader of the intents that cache serves.
  std::shared_ptr<intent_agent::cache::IntentReader> intents;
  // The intent client as the reconcilers' status writer.
  std::shared_ptr<intent_agent::client::IntentStatusWriter> status_writer;
  // The connection, kept for the life of the process.
  std::shared_ptr<extension_framework::pkg::pelagon::GrpcClientConn> conn;
};

// Dials the control plane, builds the intent client with a decorator over
// the access secret read through `auth_client`, the intent informer cache
// over a client map holding it, and the cache function and intent reader
// over that. A dial failure reads "connecting: connecting: ...".
platform::Result<IntentClients> ClientsWithAuth(
    const platform::Context& ctx, const std::string& cluster_rid,
    extension_framework::pkg::config::ClientContext& client_context,
    std::shared_ptr<extension_framework::pkg::kubereader::KubeReader> auth_client,
    const platform::log_::KVLogger& logger);

// Registers the intent adapter kind (kind "Intent" only).
platform::Status AddIntentAdapterToScheme(platform::manager::Scheme& scheme);

}  // namespace agent::pkg::setup

#endif  // AGENT_PKG_SETUP_INTENT_CACHE_H_
