#include "agent/cmd/agent/interim.h"

#include <utility>
#include <vector>

#include "extension-framework/pkg/pelagon/pod_namespace.h"
#include "extension-framework/pkg/proxy/proxy.h"
#include "platform/kube/base64.h"
#include "platform/kube/errors.h"

namespace agent::cmd::agent {
namespace {

using extension_framework::pkg::pelagon::ConfigMapData;
using extension_framework::pkg::pelagon::SecretData;
using platform::Result;
using platform::Status;

const platform::kube::GroupVersionResource kSecrets{"", "v1", "secrets"};
const platform::kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};

std::map<std::string, std::string> StringMapOf(const platform::kube::Json* j) {
  std::map<std::string, std::string> out;
  if (j == nullptr || !j->is_object()) return out;
  for (const auto& [k, v] : j->items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

Result<std::map<std::string, std::string>> DecodedMapOf(const platform::kube::Json* j) {
  auto out = StringMapOf(j);
  for (auto& [k, v] : out) {
    auto decoded = platform::kube::Base64Decode(v);
    if (!decoded.ok()) return Status::Wrap("decoding " + k + ": ", decoded.status());
    v = std::move(*decoded);
  }
  return out;
}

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

}  // namespace

Result<std::optional<SecretData>> ClientKubeReader::GetSecret(const platform::Context& ctx,
                                                              const std::string& ns,
                                                              const std::string& name) {
  auto obj = client_->Get(ctx, kSecrets, ns, name);
  if (!obj.ok()) {
    if (platform::kube::IsNotFound(obj.status())) return std::optional<SecretData>();
    return obj.status();
  }
  SecretData out;
  out.annotations = obj->GetAnnotations();
  auto data = DecodedMapOf(obj->Field({"data"}));
  if (!data.ok()) return data.status();
  out.data = std::move(*data);
  return std::optional<SecretData>(std::move(out));
}

Result<std::optional<ConfigMapData>> ClientKubeReader::GetConfigMap(const platform::Context& ctx,
                                                                    const std::string& ns,
                                                                    const std::string& name) {
  auto obj = client_->Get(ctx, kConfigMaps, ns, name);
  if (!obj.ok()) {
    if (platform::kube::IsNotFound(obj.status())) return std::optional<ConfigMapData>();
    return obj.status();
  }
  ConfigMapData out;
  const auto* data = obj->Field({"data"});
  out.has_data = data != nullptr && data->is_object();
  out.data = StringMapOf(data);
  const auto* binary = obj->Field({"binaryData"});
  out.has_binary_data = binary != nullptr && binary->is_object();
  auto decoded = DecodedMapOf(binary);
  if (!decoded.ok()) return decoded.status();
  out.binary_data = std::move(*decoded);
  return std::optional<ConfigMapData>(std::move(out));
}

Result<std::string> GetLatestClusterUID(const platform::Context& ctx,
                                        platform::kube::Client& client) {
  auto ns = extension_framework::pkg::pelagon::GetPodNamespace();
  if (!ns.ok()) return Status::Wrap("failed to get pod namespace, ", ns.status());
  auto cm = client.Get(ctx, kConfigMaps, *ns, "stack-config");
  if (!cm.ok()) return Status::Wrap("failed to get agent details, ", cm.status());
  return cm->NestedString({"data", "resource_uid"}).value_or("");
}

Result<std::shared_ptr<extension_framework::pkg::pelagon::PelagonContext>> BuildPelagonContext(
    const extension_framework::pkg::config::Config& config,
    std::shared_ptr<platform::kube::Client> client, const platform::log_::Logger& log) {
  auto fail = [](const Status& cause) {
    return Status::Wrap("getting proxy configuration: ", cause);
  };
  auto ns = extension_framework::pkg::pelagon::GetPodNamespace();
  if (!ns.ok()) return fail(Status::Wrap("get pod namespace: ", ns.status()));
  ClientKubeReader reader(std::move(client));
  auto proxy = extension_framework::pkg::proxy::GetConfig(
      reader, *ns, config.ProxyConfig->ProxySecretNamespace, config.ProxyConfig->ProxySecretName);
  if (!proxy.ok()) return fail(proxy.status());
  return extension_framework::pkg::pelagon::NewPelagonContext(config.PelagonConfig, *proxy, log);
}

Result<Clients> ClientsWithAuth(const platform::Context& ctx,
                                const extension_framework::pkg::config::Config& config,
                                std::shared_ptr<platform::kube::Client> auth_client,
                                const platform::log_::KVLogger& log) {
  auto pc = BuildPelagonContext(config, auth_client, config.Log.Logger());
  if (!pc.ok()) {
    return Status::Wrap("connecting: ",
                        Status::Wrap("obtaining QALM control context: ", pc.status()));
  }
  auto conn = (*pc)->GetConnection(ctx);
  if (!conn.ok()) {
    return Status::Wrap("connecting: ", Status::Wrap("connecting: ", conn.status()));
  }
  Clients out;
  out.conn = *conn;
  // The intents group joins the ordinary cache once the control-plane
  // informer can serve it.
  out.new_cache = platform::manager::NewInformerCache;
  (void)log;
  return out;
}

Result<ManagerSet> SetupManager(const platform::kube::ClientConfig& config,
                                platform::manager::ManagerOptions opts) {
  opts.cache_unstructured = true;
  opts.skip_name_validation = true;
  auto mgr = platform::manager::Manager::New(config, std::move(opts));
  if (!mgr.ok()) return Status::Wrap("error starting manager: ", mgr.status());
  auto cache = std::dynamic_pointer_cast<platform::manager::RemovableCache>((*mgr)->GetCache());
  if (cache == nullptr) return Status::Error("expected dynamic cache, got: unknown cache");
  ManagerSet out;
  out.watch_manager = std::make_shared<platform::manager::WatchManager>(cache, (*mgr)->GetLogger());
  if (auto s = (*mgr)->Add(out.watch_manager); !s.ok()) {
    return Status::Wrap("register watch manager with the manager: ", s);
  }
  out.manager = std::move(*mgr);
  return out;
}

platform::manager::Logger ManagerLogger(const platform::log_::KVLogger& kv) {
  return platform::manager::Logger(std::make_shared<KVManagerSink>(kv));
}

}  // namespace agent::cmd::agent
