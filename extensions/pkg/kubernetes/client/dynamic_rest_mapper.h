#ifndef EXTENSIONS_PKG_KUBERNETES_CLIENT_DYNAMIC_REST_MAPPER_H_
#define EXTENSIONS_PKG_KUBERNETES_CLIENT_DYNAMIC_REST_MAPPER_H_

// A REST mapper that answers from a discovery snapshot and rebuilds it when
// a lookup meets a kind it does not know, so that custom resources installed
// after start-up become usable without a restart.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/kube/discovery.h"
#include "platform/kube/rest_mapper.h"
#include "platform/log/kv.h"

namespace extensions::pkg::kubernetes::client {

class DynamicRESTMapper : public platform::kube::RESTMapper {
 public:
  using SleepFunc = std::function<void(std::chrono::milliseconds)>;

  // A discovery client on `client`, then one reload; either error is
  // returned unchanged. `sleep` defaults to real sleeping.
  static platform::Result<std::shared_ptr<DynamicRESTMapper>> New(
      std::shared_ptr<platform::kube::Client> client, int max_retries,
      platform::log_::KVLogger log = platform::log_::KVLogger(), SleepFunc sleep = nullptr);

  platform::Result<platform::kube::GroupVersionKind> KindFor(
      const platform::kube::GroupVersionResource& resource) override;
  platform::Result<std::vector<platform::kube::GroupVersionKind>> KindsFor(
      const platform::kube::GroupVersionResource& resource) override;
  platform::Result<platform::kube::RESTMapping> RESTMappingFor(
      const platform::kube::GroupKind& gk, const std::vector<std::string>& versions) override;
  platform::Result<std::vector<platform::kube::RESTMapping>> RESTMappings(
      const platform::kube::GroupKind& gk, const std::vector<std::string>& versions) override;
  platform::Result<platform::kube::GroupVersionResource> ResourceFor(
      const platform::kube::GroupVersionResource& input) override;
  platform::Result<std::string> ResourceSingularizer(const std::string& resource) override;
  platform::Result<std::vector<platform::kube::GroupVersionResource>> ResourcesFor(
      const platform::kube::GroupVersionResource& input) override;

  // Fetches every group with its resources and installs a new snapshot; on
  // error the old snapshot stays.
  platform::Status Reload();

  platform::kube::DiscoveryClient& discovery() { return *discovery_; }

 private:
  DynamicRESTMapper(std::shared_ptr<platform::kube::DiscoveryClient> d, int max_retries,
                    platform::log_::KVLogger log, SleepFunc sleep);
  std::shared_ptr<platform::kube::RESTMapper> Delegate();
  bool ReloadOnError(const platform::Status& err, int remaining);
  template <typename T, typename F>
  platform::Result<T> Lookup(F f);

  std::shared_ptr<platform::kube::DiscoveryClient> discovery_;
  std::shared_ptr<platform::kube::RESTMapper> delegate_;
  int max_retries_;
  std::mutex mux_;
  platform::log_::KVLogger log_;
  SleepFunc sleep_;
};

}  // namespace extensions::pkg::kubernetes::client

#endif  // EXTENSIONS_PKG_KUBERNETES_CLIENT_DYNAMIC_REST_MAPPER_H_
