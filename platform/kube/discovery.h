#ifndef PLATFORM_KUBE_DISCOVERY_H_
#define PLATFORM_KUBE_DISCOVERY_H_

// What the API server serves: groups, versions and resources, and its version.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/kube/client.h"
#include "platform/kube/gvk.h"
#include "platform/log/kv.h"
#include "platform/status/status.h"

namespace platform::kube {

struct APIResource {
  std::string name;  // plural, may be "pods/status"
  std::string singular_name;
  bool namespaced = false;
  std::string group;    // set when it differs from the group-version's
  std::string version;  // set when it differs from the group-version's
  std::string kind;
  std::vector<std::string> verbs;
  std::vector<std::string> short_names;
};

struct APIResourceList {
  GroupVersion group_version;
  std::vector<APIResource> resources;
};

struct APIGroup {
  std::string name;
  std::vector<std::string> versions;  // in the server's preference order
  std::string preferred_version;
};

// The /version answer.
struct VersionInfo {
  std::string major;
  std::string minor;
  std::string git_version;
  std::string git_commit;
  std::string git_tree_state;
  std::string build_date;
  std::string go_version;
  std::string compiler;
  std::string platform;
};

// Group-versions whose resources could not be read; the others were.
class GroupDiscoveryFailedError : public ErrorDetail {
 public:
  std::map<GroupVersion, Status> groups;
};

class DiscoveryClient {
 public:
  // Malformed entries of an answer are skipped and logged to `log`.
  explicit DiscoveryClient(std::shared_ptr<Client> client, log_::KVLogger log = {})
      : client_(std::move(client)), log_(std::move(log)) {}

  Result<VersionInfo> ServerVersion(const Context& ctx);
  // The legacy group ("" with v1) first, then the /apis groups.
  Result<std::vector<APIGroup>> ServerGroups(const Context& ctx);
  Result<APIResourceList> ServerResourcesForGroupVersion(const Context& ctx,
                                                         const GroupVersion& gv);
  // Every group with the resources of every version. When some group-versions
  // fail, the others are still returned in `out` and the error carries a
  // GroupDiscoveryFailedError; callers may use the partial answer.
  Status ServerGroupsAndResources(const Context& ctx, std::vector<APIGroup>* groups,
                                  std::vector<APIResourceList>* out);

  const std::shared_ptr<Client>& client() const { return client_; }

 private:
  std::shared_ptr<Client> client_;
  log_::KVLogger log_;
};

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_DISCOVERY_H_
