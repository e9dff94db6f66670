#include "agent/cmd/agent/interim.h"

#include <utility>

#include "agent/pkg/setup/intent_cache.h"
#include "extension-framework/pkg/pelagon/kube_client_reader.h"
#include "extension-framework/pkg/pelagon/pod_namespace.h"

namespace agent::cmd::agent {
namespace {

using platform::Result;
using platform::Status;

class KVManagerSink : public platform::manager::LogSink {
 public:
  explicit KVManagerSink(platform::log_::KVLogger kv) : kv_(std::move(kv)) {}
  void Log(platform::manager::LogLevel level, const std::string& name, const std::string& msg,
           const Status& err, const platform::manager::LogFields& fields) override {
    platform::log_::KVLogger l = name.empty() ? kv_ : kv_.WithName(name);
    platform::log_::KVList kv;
    for (const auto& [k, v] : fields) {
      kv.emplace_back(k);
      kv.emplace_back(v);
    }
    l = l.WithValueList(kv);
    switch (level) {
      case platform::manager::LogLevel::kError:
        l.Error(err, msg);
        break;
      case platform::manager::LogLevel::kDebug:
        l.V(1).Info(msg);
        break;
      case platform::manager::LogLevel::kInfo:
        if (err.ok()) {
          l.Info(msg);
        } else {
          l.Info(msg, "error", err.message());
        }
        break;
    }
  }

 private:
  platform::log_::KVLogger kv_;
};

// Adds the access token of the access secret, read at each call.
class SecretContextDecorator : public pkg::intent_agent::client::ContextDecorator {
 public:
  SecretContextDecorator(std::shared_ptr<extension_framework::pkg::pelagon::KubeReader> reader,
                         std::shared_ptr<extension_framework::pkg::auth::AuthContext> auth)
      : reader_(std::move(reader)), auth_(std::move(auth)) {}
  Result<platform::Context> Decorate(const platform::Context& ctx) override {
    return auth_->GetPelagonAuthContext(ctx, *reader_);
  }

 private:
  std::shared_ptr<extension_framework::pkg::pelagon::KubeReader> reader_;
  std::shared_ptr<extension_framework::pkg::auth::AuthContext> auth_;
};

// The control-plane connection of `cc`.
Result<std::shared_ptr<extension_framework::pkg::pelagon::GrpcClientConn>> connectGRPC(
    const platform::Context& ctx, extension_framework::pkg::config::ClientContext& cc) {
  auto pc = cc.PelagonContext();
  if (!pc.ok()) return Status::Wrap("obtaining QALM control context: ", pc.status());
  auto conn = (*pc)->GetConnection(ctx);
  if (!conn.ok()) return Status::Wrap("connecting: ", conn.status());
  return *conn;
}

}  // namespace

Result<std::string> GetLatestClusterUID(const platform::Context& ctx,
                                        platform::kube::Client& client) {
  auto ns = extension_framework::pkg::pelagon::GetPodNamespace();
  if (!ns.ok()) return Status::Wrap("failed to get pod namespace, ", ns.status());
  auto cm = client.Get(ctx, {"", "v1", "configmaps"}, *ns, "stack-config");
  if (!cm.ok()) return Status::Wrap("failed to get agent details, ", cm.status());
  return cm->NestedString({"data", "resource_uid"}).value_or("");
}

Result<Clients> ClientsWithAuth(const platform::Context& ctx, const std::string& cluster_rid,
                                extension_framework::pkg::config::ClientContext& cc,
                                std::shared_ptr<platform::kube::Client> auth_client,
                                const platform::manager::Logger& log) {
  auto conn = connectGRPC(ctx, cc);
  if (!conn.ok()) return Status::Wrap("connecting: ", conn.status());
  auto auth = cc.AuthContext();
  if (!auth.ok()) return Status::Wrap("obtaining auth context: ", auth.status());
  auto decorator = std::make_shared<SecretContextDecorator>(
      extension_framework::pkg::pelagon::NewKubeClientReader(std::move(auth_client)), *auth);
  auto intent_client = pkg::setup::NewIntentClient(cluster_rid, (*conn)->Channel(), decorator);
  Clients out;
  out.new_cache =
      pkg::setup::NewInformerCacheFunc(log, pkg::setup::NewIntentClientMap(intent_client));
  out.status_writer = intent_client;
  out.conn = *conn;
  return out;
}

platform::manager::Logger ManagerLogger(const platform::log_::KVLogger& kv) {
  return platform::manager::Logger(std::make_shared<KVManagerSink>(kv));
}

}  // namespace agent::cmd::agent
