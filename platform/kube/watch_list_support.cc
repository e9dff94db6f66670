#include "platform/kube/watch_list_support.h"

namespace platform::kube {

bool WatchListSupport::Refused(const std::string& group_version) const {
  std::lock_guard l(mu_);
  return refused_.count(group_version) != 0;
}

bool WatchListSupport::Refuse(const std::string& group_version) {
  std::lock_guard l(mu_);
  return refused_.insert(group_version).second;
}

}  // namespace platform::kube
