#ifndef PLATFORM_KUBE_REST_MAPPER_H_
#define PLATFORM_KUBE_REST_MAPPER_H_

// Translation between kinds and resources from discovery information.

#include <memory>
#include <string>
#include <vector>

#include "platform/kube/discovery.h"
#include "platform/kube/gvk.h"
#include "platform/status/status.h"

namespace platform::kube {

inline constexpr char kRESTScopeNamespace[] = "namespace";
inline constexpr char kRESTScopeRoot[] = "root";

struct RESTMapping {
  GroupVersionResource resource;
  GroupVersionKind gvk;
  // kRESTScopeNamespace or kRESTScopeRoot.
  std::string scope;
};

// No resource serves the kind (or no kind the resource).
class NoKindMatchError : public ErrorDetail {
 public:
  GroupKind group_kind;
  std::vector<std::string> searched_versions;
};
class NoResourceMatchError : public ErrorDetail {
 public:
  GroupVersionResource partial;
};
// Several matches where one was asked for.
class AmbiguousError : public ErrorDetail {};

// True when `s` itself (not a cause it wraps) is a no-kind-match error.
bool IsNoKindMatchItself(const Status& s);
bool IsNoMatchError(const Status& s);

class RESTMapper {
 public:
  virtual ~RESTMapper() = default;
  // Partial resources (empty group or version) match any.
  virtual Result<GroupVersionKind> KindFor(const GroupVersionResource& resource) = 0;
  virtual Result<std::vector<GroupVersionKind>> KindsFor(const GroupVersionResource& resource) = 0;
  // The mapping for the kind in the first of `versions` that serves it (no
  // versions: the group's preferred one).
  virtual Result<RESTMapping> RESTMappingFor(const GroupKind& gk,
                                             const std::vector<std::string>& versions = {}) = 0;
  virtual Result<std::vector<RESTMapping>> RESTMappings(
      const GroupKind& gk, const std::vector<std::string>& versions = {}) = 0;
  virtual Result<GroupVersionResource> ResourceFor(const GroupVersionResource& input) = 0;
  virtual Result<std::string> ResourceSingularizer(const std::string& resource) = 0;
  virtual Result<std::vector<GroupVersionResource>> ResourcesFor(
      const GroupVersionResource& input) = 0;
};

// A mapper over one snapshot of discovery (groups in preference order).
std::shared_ptr<RESTMapper> NewDiscoveryRESTMapper(const std::vector<APIGroup>& groups,
                                                   const std::vector<APIResourceList>& resources);

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_REST_MAPPER_H_
