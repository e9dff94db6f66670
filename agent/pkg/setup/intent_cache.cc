/*
 * Builds the chain that brings intents from the control plane to the controller manager. A gRPC
 * connection carries an intent client, the client feeds an informer cache, and a delegating cache
 * joins that one with the manager's ordinary cache. ClientsWithAuth puts the chain together in
 * this order and shares one informer cache between the manager's cache function and the intent
 * reader, so both work on the same stored intents.
 */
#include "agent/pkg/setup/intent_cache.h"

#include "agent/pkg/intent-agent/adapter/intent.h"
#include "agent/pkg/intent-agent/cache/delegating_cache.h"
#include "agent/pkg/intent-agent/client/secret_decorator.h"
#include "informer/pkg/cache/informer_cache.h"
#include "ref/pkg/v1alpha1/ref.h"

namespace agent::pkg::setup {

namespace icache = informer::pkg::cache;

namespace {

// The key function below takes a reference, so a null object has to become an error before it is
// dereferenced.
platform::Result<std::string> ObjectReferenceKey(const platform::kube::Object* obj) {
  if (obj == nullptr) return platform::Status::Error("object has no SelfReference: <nil>");
  return ref::pkg::v1alpha1::ObjectReferenceKeyFunc(*obj);
}

}  // namespace

std::shared_ptr<intent_agent::client::IntentClient> NewIntentClient(
    const std::string& cluster_rid, std::shared_ptr<grpc::ChannelInterface> conn,
    std::shared_ptr<intent_agent::client::ContextDecorator> decorator) {
  return std::make_shared<intent_agent::client::IntentClient>(
      cluster_rid, std::make_shared<intent_agent::client::IntentServiceClient>(std::move(conn)),
      std::move(decorator));
}

std::shared_ptr<informer::pkg::client::ClientMap> NewIntentClientMap(
    std::shared_ptr<icache::ListerWatcher> intent_client) {
  return informer::pkg::client::NewReadOnlyClientMapper(
      {{intent_agent::adapter::kIntentGvk, std::move(intent_client)}});
}

std::shared_ptr<icache::InformerCache> NewIntentInformerCache(
    const platform::log_::KVLogger& logger,
    std::shared_ptr<informer::pkg::client::ClientMap> clients) {
  // Intents get their own key function beside the general one, so their keys in the store have a
  // different form from those of other kinds.
  return std::make_shared<icache::InformerCache>(
      std::move(clients),
      std::vector<icache::CacheOption>{
          icache::WithCacheLogger(logger.WithName("informer")),
          icache::WithInformerOptions(
              {icache::WithMetrics(nullptr), icache::WithKeyFunc(ObjectReferenceKey)}),
          icache::WithInformerOptionsByGVK(
              intent_agent::adapter::kIntentGvk,
              {icache::WithResyncPeriod(kIntentResyncPeriod),
               icache::WithKeyFunc(intent_agent::adapter::IntentKeyFunc)})});
}

platform::manager::NewCacheFunc NewDelegatingCacheFunc(
    std::shared_ptr<icache::InformerCache> intents) {
  // The intent cache already exists when this function is made, but the ordinary one needs the
  // manager's configuration and is built inside the call. Calling it twice gives two ordinary
  // caches over the same intent cache.
  return [intents = std::move(intents)](const platform::kube::ClientConfig& config,
                                        const platform::manager::CacheOptions& opts)
             -> platform::Result<std::shared_ptr<platform::manager::Cache>> {
    auto ordinary = platform::manager::NewInformerCache(config, opts);
    if (!ordinary.ok()) return ordinary.status();
    // The set names the intent API group, not the single kind, so the delegating cache is told
    // what to intercept by group.
    return std::shared_ptr<platform::manager::Cache>(
        std::make_shared<intent_agent::cache::DelegatingCache>(
            *ordinary, intents, std::set<std::string>{intent_agent::adapter::kIntentGvk.group},
            opts.scheme));
  };
}

// Only the returned function holds the new informer cache. A caller that also needs an intent
// reader has to build the two apart, as ClientsWithAuth does.
platform::manager::NewCacheFunc NewInformerCacheFunc(
    const platform::log_::KVLogger& logger,
    std::shared_ptr<informer::pkg::client::ClientMap> clients) {
  return NewDelegatingCacheFunc(NewIntentInformerCache(logger, std::move(clients)));
}

platform::Result<std::shared_ptr<extension_framework::pkg::pelagon::GrpcClientConn>> ConnectGRPC(
    const platform::Context& ctx, extension_framework::pkg::config::ClientContext& client_context) {
  auto pelagon = client_context.PelagonContext();
  if (!pelagon.ok())
    return platform::Status::Wrap("obtaining QALM control context: ", pelagon.status());
  // The caller says "connecting" once for the whole road.
  return (*pelagon)->GetConnection(ctx);
}

platform::Result<IntentClients> ClientsWithAuth(
    const platform::Context& ctx, const std::string& cluster_rid,
    extension_framework::pkg::config::ClientContext& client_context,
    std::shared_ptr<extension_framework::pkg::kubereader::KubeReader> auth_client,
    const platform::log_::KVLogger& logger) {
  auto conn = ConnectGRPC(ctx, client_context);
  // A dial error "timeout" becomes "connecting: timeout", while a context error "bad" becomes
  // "connecting: obtaining QALM control context: bad".
  if (!conn.ok()) return platform::Status::Wrap("connecting: ", conn.status());
  // Asked for only after the dial has succeeded, so when both would fail the caller sees the
  // dial's error.
  auto auth = client_context.AuthContext();
  if (!auth.ok()) return platform::Status::Wrap("obtaining auth context: ", auth.status());
  auto decorator =
      std::make_shared<intent_agent::client::SecretContextDecorator>(std::move(auth_client), *auth);
  // This one client is both the informer's source and the status writer, so reading and writing
  // share the channel and the decorator.
  auto client = NewIntentClient(cluster_rid, (*conn)->Channel(), decorator);
  IntentClients out;
  // The reader and the cache function must get the same instance: a reader over a second cache
  // would look into a store that the manager never starts.
  auto intents = NewIntentInformerCache(logger, NewIntentClientMap(client));
  out.cache_func = NewDelegatingCacheFunc(intents);
  out.intents = intent_agent::cache::NewIntentReader(intents);
  out.status_writer = client;
  out.conn = *conn;
  return out;
}

platform::Status AddIntentAdapterToScheme(platform::manager::Scheme& scheme) {
  return scheme.AddKnownType<intent_agent::adapter::Intent>(intent_agent::adapter::kIntentGvk);
}

}  // namespace agent::pkg::setup
