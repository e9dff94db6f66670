#ifndef PLATFORM_KUBE_DYNAMIC_REST_MAPPER_H_
#define PLATFORM_KUBE_DYNAMIC_REST_MAPPER_H_

// A REST mapper that answers from a discovery snapshot and rebuilds it when
// a lookup meets a kind it does not know, so that custom resources installed
// after start-up become usable without a restart.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/kube/discovery.h"
#include "platform/kube/rest_mapper.h"
#include "platform/log/kv.h"

namespace platform::kube {

// How a DynamicRESTMapper retries a kind it does not know. The defaults are
// the dynamic client's.
struct DynamicRESTMapperOptions {
  // Reloads one lookup may cause.
  int max_retries = 3;
  // The n-th reload of a lookup waits n times this first.
  std::chrono::milliseconds retry_step{500};
  // Reads the first snapshot on the first lookup instead of at
  // construction (for a mapper built before the server need answer).
  bool load_on_first_use = false;
  // Waits `d` or until `ctx` ends; real waiting when empty.
  std::function<void(const Context& ctx, std::chrono::milliseconds d)> sleep;
  // Where partial discovery and failed reloads are logged.
  log_::KVLogger log;
};

class DynamicRESTMapper : public RESTMapper {
 public:
  // A discovery client on `client` and, unless `load_on_first_use`, one
  // reload; either error is returned unchanged.
  static Result<std::shared_ptr<DynamicRESTMapper>> New(const Context& ctx,
                                                        std::shared_ptr<Client> client,
                                                        DynamicRESTMapperOptions opts = {});

  Result<GroupVersionKind> KindFor(const Context& ctx,
                                   const GroupVersionResource& resource) override;
  Result<std::vector<GroupVersionKind>> KindsFor(const Context& ctx,
                                                 const GroupVersionResource& resource) override;
  Result<RESTMapping> RESTMappingFor(const Context& ctx, const GroupKind& gk,
                                     const std::vector<std::string>& versions) override;
  Result<std::vector<RESTMapping>> RESTMappings(const Context& ctx, const GroupKind& gk,
                                                const std::vector<std::string>& versions) override;
  Result<GroupVersionResource> ResourceFor(const Context& ctx,
                                           const GroupVersionResource& input) override;
  Result<std::string> ResourceSingularizer(const Context& ctx,
                                           const std::string& resource) override;
  Result<std::vector<GroupVersionResource>> ResourcesFor(
      const Context& ctx, const GroupVersionResource& input) override;

  // Reads discovery again and answers from the new snapshot; on error the
  // old snapshot stays. A read already running is waited for first.
  Status Reload(const Context& ctx);

  DiscoveryClient& discovery() { return *discovery_; }

 private:
  // A mapper over one discovery snapshot.
  struct Snapshot {
    std::shared_ptr<RESTMapper> mapper;
    uint64_t generation = 0;
  };

  DynamicRESTMapper(std::shared_ptr<DiscoveryClient> d, DynamicRESTMapperOptions opts);

  // The mapper of the current discovery snapshot, read first when there is
  // none yet. The snapshot (and its reads) may be shared with every other
  // discovery client of the process, see ClientConfig::discovery; reads are
  // merged, so lookups that start together, before the first snapshot or
  // on one missing kind, cause one read between them.
  Result<Snapshot> Delegate(const Context& ctx);
  // Reads a snapshot newer than `seen` unless one is there already.
  Status Refresh(const Context& ctx, std::optional<uint64_t> seen);
  bool ReloadOnError(const Context& ctx, const Status& err, int remaining, uint64_t seen);

  template <typename T, typename F>
  Result<T> Lookup(const Context& ctx, F f);

  std::shared_ptr<DiscoveryClient> discovery_;
  DynamicRESTMapperOptions opts_;
  std::mutex mux_;
  // The mapper built from snapshot `generation_`.
  uint64_t generation_ = 0;
  std::shared_ptr<RESTMapper> delegate_;
};

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_DYNAMIC_REST_MAPPER_H_
