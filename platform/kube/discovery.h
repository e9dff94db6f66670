#ifndef PLATFORM_KUBE_DISCOVERY_H_
#define PLATFORM_KUBE_DISCOVERY_H_

// What the API server serves: groups, versions and resources, and its version.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/kube/client.h"
#include "platform/kube/gvk.h"
#include "platform/log/kv.h"
#include "platform/status/status.h"

namespace platform::kube {

// One resource a group-version serves.
struct APIResource {
  // The plural name of request paths; a subresource's is "pods/status".
  std::string name;
  // The singular name ("pod"); may be empty.
  std::string singular_name;
  // Whether its objects live in a namespace.
  bool namespaced = false;
  // Set when it differs from the group-version's.
  std::string group;
  // Set when it differs from the group-version's.
  std::string version;
  // The kind of its objects.
  std::string kind;
  // The verbs it serves ("get", "list", "watch", ...).
  std::vector<std::string> verbs;
  // The short names clients accept for it ("po").
  std::vector<std::string> short_names;
};

// The resources of one group-version.
struct APIResourceList {
  // Which group-version serves them.
  GroupVersion group_version;
  // Its resources, subresources included, in the server's order.
  std::vector<APIResource> resources;
};

// One API group and the versions it serves.
struct APIGroup {
  // The group's name; "" for the core group.
  std::string name;
  // In the server's preference order.
  std::vector<std::string> versions;
  // The version the server prefers (the first of `versions`, unless the
  // server says otherwise).
  std::string preferred_version;
};

// The /version answer.
struct VersionInfo {
  // The major version ("1").
  std::string major;
  // The minor version ("29", may carry a "+").
  std::string minor;
  // The full version text ("v1.29.3").
  std::string git_version;
  // The commit the server was built from.
  std::string git_commit;
  // "clean" or "dirty".
  std::string git_tree_state;
  // When the server was built.
  std::string build_date;
  // The toolchain the server was built with.
  std::string go_version;
  // The compiler the server was built with.
  std::string compiler;
  // The server's operating system and architecture ("linux/amd64").
  std::string platform;
};

// Group-versions whose resources could not be read; the others were.
class GroupDiscoveryFailedError : public ErrorDetail {
 public:
  // Each failed group-version with its error.
  std::map<GroupVersion, Status> groups;
};

// One answer of discovery: every group with the resources of every version.
struct DiscoverySnapshot {
  // The groups, the legacy one first.
  std::vector<APIGroup> groups;
  // The resources of each group-version read.
  std::vector<APIResourceList> resources;
  // OK, or the GroupDiscoveryFailedError of the group-versions that failed.
  Status error;
  // Counts the snapshots a cache installed, from 1.
  uint64_t generation = 0;
};

// The discovery snapshot that the clients of one process share (see
// ClientConfig::discovery): read once, read again when a lookup misses or
// when it is marked stale, and never read by two callers at once.
class DiscoveryCache {
 public:
  // Reads go through `reader` when given, else through the asking client.
  explicit DiscoveryCache(std::shared_ptr<Client> reader = nullptr) : reader_(std::move(reader)) {}

  // Reads a whole snapshot; a partial one carries its error in `error`, any
  // other error is returned.
  using Fetch = std::function<Status(const Context& ctx, DiscoverySnapshot* out)>;

  // The current snapshot while it is not stale (and complete, unless
  // `partial_ok`); otherwise as Refresh after it.
  Result<std::shared_ptr<const DiscoverySnapshot>> Get(const Context& ctx, const Fetch& fetch,
                                                       bool partial_ok);
  // A snapshot newer than generation `seen`: the one another caller
  // installed meanwhile, or a new read. Without `seen` a new read always
  // runs (after the one in flight). A failed read keeps the old snapshot,
  // and its failure is the answer of every caller that waited for it
  // (unless it failed because its own caller's context ended); a later
  // call reads again.
  Result<std::shared_ptr<const DiscoverySnapshot>> Refresh(const Context& ctx, const Fetch& fetch,
                                                           std::optional<uint64_t> seen);
  // The next Get reads again (the served set changed).
  void MarkStale();
  // The current snapshot, or null before the first read.
  std::shared_ptr<const DiscoverySnapshot> Current() const;
  // The client reads go through, or null for the asking client.
  const std::shared_ptr<Client>& reader() const { return reader_; }
  // Callers waiting for the read in flight.
  size_t waiting() const;

 private:
  // One read and, once it is done, how it ended.
  struct Flight {
    // Set when the read has ended.
    bool done = false;
    // The failure handed to those who waited for it; OK when it succeeded
    // or its failure was its caller's own.
    Status error;
  };

  // See reader().
  const std::shared_ptr<Client> reader_;
  // Guards everything below.
  mutable std::mutex mu_;
  // Signalled when a read ends.
  std::condition_variable loaded_;
  // The read under way, or null.
  std::shared_ptr<Flight> flight_;
  // Callers waiting for flight_.
  size_t waiting_ = 0;
  // Set by MarkStale, cleared by a read that began after it.
  bool stale_ = false;
  // Counts MarkStale calls.
  uint64_t marks_ = 0;
  // The generation of current_ (0 before the first read).
  uint64_t generation_ = 0;
  // The last snapshot read, or null.
  std::shared_ptr<const DiscoverySnapshot> current_;
};

// Reads what the API server serves, through the discovery cache of the
// client's configuration when it has one.
class DiscoveryClient {
 public:
  // Malformed entries of an answer are skipped and logged to `log`.
  explicit DiscoveryClient(std::shared_ptr<Client> client, log_::KVLogger log = {});

  // The server's /version answer; never cached.
  Result<VersionInfo> ServerVersion(const Context& ctx);
  // The legacy group ("" with v1) first, then the /apis groups.
  Result<std::vector<APIGroup>> ServerGroups(const Context& ctx);
  // The resources of one group-version, read from the server.
  Result<APIResourceList> ServerResourcesForGroupVersion(const Context& ctx,
                                                         const GroupVersion& gv);
  // Every group with the resources of every version. When some group-versions
  // fail, the others are still returned in `out` and the error carries a
  // GroupDiscoveryFailedError; callers may use the partial answer. With a
  // shared cache in the client's configuration the answer comes from it (a
  // partial one is read again).
  Status ServerGroupsAndResources(const Context& ctx, std::vector<APIGroup>* groups,
                                  std::vector<APIResourceList>* out);

  // The snapshot of the client's shared cache, or of one of this client's
  // own; see DiscoveryCache::Get and Refresh.
  Result<std::shared_ptr<const DiscoverySnapshot>> Snapshot(const Context& ctx, bool partial_ok);
  Result<std::shared_ptr<const DiscoverySnapshot>> Refresh(const Context& ctx,
                                                           std::optional<uint64_t> seen);

  // Marks the shared snapshot stale when the custom resource definition
  // `crd` (deleted or not) disagrees with it: a served version it lacks, or
  // a deleted one it still has.
  void CRDChanged(const Json& crd, bool deleted);

  // Reads a whole snapshot from the server, bypassing every cache: the
  // aggregated document (two requests) where the server serves it, else
  // the legacy groups and one request per group-version.
  Status Fetch(const Context& ctx, DiscoverySnapshot* out);

  // The client this one was made with.
  const std::shared_ptr<Client>& client() const { return client_; }

 private:
  // The shared cache, or this client's own.
  std::shared_ptr<DiscoveryCache> Cache();
  // The legacy answers of /api and /apis as groups.
  std::vector<APIGroup> LegacyGroups(const Json& api, const Json& apis);
  // The resources of one group-version's answer `j`, read from `path`;
  // malformed entries are skipped and logged.
  APIResourceList ParseResourceList(const Json& j, const GroupVersion& gv, const std::string& path);
  // The groups and resources of an aggregated answer; stale versions are
  // recorded in `failed`.
  void ParseAggregated(const Json& j, const std::string& path, DiscoverySnapshot* out,
                       std::map<GroupVersion, Status>* failed);

  // See client().
  std::shared_ptr<Client> client_;
  // Where this client's requests go: the shared cache's reader, if it has
  // one, else client_.
  std::shared_ptr<Client> reader_;
  // Where malformed entries are logged.
  log_::KVLogger log_;
  // The configuration's shared cache, or null.
  std::shared_ptr<DiscoveryCache> shared_;
  // Guards own_.
  std::mutex own_mu_;
  // Made on first use when there is no shared one.
  std::shared_ptr<DiscoveryCache> own_;
};

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_DISCOVERY_H_
