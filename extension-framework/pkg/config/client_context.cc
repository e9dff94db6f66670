#include "extension-framework/pkg/config/client_context.h"

#include "extension-framework/pkg/pelagon/kube_client_reader.h"
#include "extension-framework/pkg/proxy/proxy.h"
#include "platform/kube/pod_namespace.h"

namespace extension_framework::pkg::config {
namespace {

using platform::Result;
using platform::Status;

class ClientContextImpl : public ClientContext {
 public:
  ClientContextImpl(std::shared_ptr<Config> config, platform::kube::ClientConfig restConfig,
                    ReaderFactory readers)
      : log_(config->Log.Logger()),
        config_(std::move(config)),
        restConfig_(std::move(restConfig)),
        readers_(readers ? std::move(readers) : ReaderFactory(pelagon::KubeReaderFromConfig)) {}

  Result<std::shared_ptr<auth::AuthContext>> AuthContext() override {
    if (authContext_ == nullptr) {
      authContext_ =
          auth::NewAuthContext(*config_->AuthConfig, log_.WithField("sub-component", "auth"));
    }
    return authContext_;
  }
  const Config& GetConfig() const override { return *config_; }
  const platform::log_::Logger& Log() const override { return log_; }

  Result<std::shared_ptr<pelagon::PelagonContext>> PelagonContext() override {
    if (pelagonContext_ != nullptr) return pelagonContext_;
    auto proxy = ReadProxy();
    if (!proxy.ok()) return Status::Wrap("getting proxy configuration: ", proxy.status());
    pelagonContext_ = pelagon::NewPelagonContext(config_->PelagonConfig, *proxy, log_);
    return pelagonContext_;
  }

 private:
  Result<std::shared_ptr<proxy::ProxyConnConfig>> ReadProxy() {
    auto reader = readers_(restConfig_);
    if (!reader.ok()) return Status::Wrap("creating kubernetes client: ", reader.status());
    auto ns = platform::kube::GetPodNamespace();
    if (!ns.ok()) return Status::Wrap("get pod namespace: ", ns.status());
    return proxy::GetConfig(**reader, *ns, config_->ProxyConfig->ProxySecretNamespace,
                            config_->ProxyConfig->ProxySecretName);
  }

  platform::log_::Logger log_;
  std::shared_ptr<pelagon::PelagonContext> pelagonContext_;
  std::shared_ptr<auth::AuthContext> authContext_;
  std::shared_ptr<Config> config_;
  platform::kube::ClientConfig restConfig_;
  ReaderFactory readers_;
};

}  // namespace

std::unique_ptr<ClientContext> ContextBuilder::Build() const {
  return std::make_unique<ClientContextImpl>(config_, restConfig_, readers_);
}

}  // namespace extension_framework::pkg::config
