#include "informer/pkg/client/client_map.h"

namespace informer::pkg::client {

platform::Result<std::shared_ptr<ListerWatcher>> ClientMap::For(const GroupVersionKind& gvk) {
  auto it = clients_.find(gvk);
  if (it == clients_.end()) {
    return platform::Status::Error("client for type not found: " + gvk.String());
  }
  return std::shared_ptr<ListerWatcher>(it->second);
}

std::shared_ptr<ListerWatcherWriter> ClientMap::Get(const GroupVersionKind& gvk) const {
  auto it = clients_.find(gvk);
  return it == clients_.end() ? nullptr : it->second;
}

std::shared_ptr<ClientMap> NewReadOnlyClientMapper(const ReadOnlyClientMap& m) {
  auto out = std::make_shared<ClientMap>();
  for (const auto& [gvk, lw] : m) out->Set(gvk, std::make_shared<DelegatingClient>(lw, nullptr));
  return out;
}

}  // namespace informer::pkg::client
