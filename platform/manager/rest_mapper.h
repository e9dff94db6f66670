#ifndef PLATFORM_MANAGER_REST_MAPPER_H_
#define PLATFORM_MANAGER_REST_MAPPER_H_

// Which resource serves a kind, and whether it is namespaced.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/kube/discovery.h"
#include "platform/kube/gvk.h"
#include "platform/status/status.h"

namespace platform::manager {

struct RESTMapping {
  kube::GroupVersionKind gvk;
  kube::GroupVersionResource gvr;
  bool namespaced = false;
};

// Attached to the error of a kind the server does not serve.
class NoKindMatchError : public ErrorDetail {
 public:
  kube::GroupVersionKind gvk;
};
bool IsNoMatch(const Status& s);
Status NoKindMatch(const kube::GroupVersionKind& gvk);

class RESTMapper {
 public:
  virtual ~RESTMapper() = default;
  virtual Result<RESTMapping> Mapping(const kube::GroupVersionKind& gvk) = 0;
  // The kind served by a resource.
  virtual Result<RESTMapping> MappingFor(const kube::GroupVersionResource& gvr) = 0;
};

// A fixed table, for tests and for kinds known up front.
class StaticRESTMapper : public RESTMapper {
 public:
  void Add(const kube::GroupVersionKind& gvk, const std::string& resource, bool namespaced);
  Result<RESTMapping> Mapping(const kube::GroupVersionKind& gvk) override;
  Result<RESTMapping> MappingFor(const kube::GroupVersionResource& gvr) override;

 private:
  std::mutex mu_;
  std::map<kube::GroupVersionKind, RESTMapping> by_kind_;
};

// Reads discovery per group-version on first use and again when asked for a
// kind it does not know, so kinds installed at run time are found.
class DynamicRESTMapper : public RESTMapper {
 public:
  explicit DynamicRESTMapper(std::shared_ptr<kube::Client> client)
      : discovery_(std::move(client)) {}
  Result<RESTMapping> Mapping(const kube::GroupVersionKind& gvk) override;
  Result<RESTMapping> MappingFor(const kube::GroupVersionResource& gvr) override;

 private:
  Status Load(const kube::GroupVersion& gv);
  kube::DiscoveryClient discovery_;
  std::mutex mu_;
  std::map<kube::GroupVersion, std::map<std::string, RESTMapping>> by_gv_;  // kind -> mapping
};

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_REST_MAPPER_H_
