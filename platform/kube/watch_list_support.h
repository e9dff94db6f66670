#ifndef PLATFORM_KUBE_WATCH_LIST_SUPPORT_H_
#define PLATFORM_KUBE_WATCH_LIST_SUPPORT_H_

// What one client has learnt of its API server's streamed listings: watches
// that begin with the collection's current state (sendInitialEvents) and
// mark its end with a bookmark. A server without them (an older release, the
// feature switched off, an aggregated server of its own) refuses or ignores
// the request; each group-version is learnt on its own, since aggregated
// servers answer for theirs, and is tried until it has refused once.

#include <mutex>
#include <string>
#include <unordered_set>

namespace platform::kube {

// The annotation of the bookmark that ends a watch's initial events.
inline constexpr char kInitialEventsEndAnnotation[] = "k8s.io/initial-events-end";

// Safe from any thread.
class WatchListSupport {
 public:
  // Whether the server has refused streamed listings of `group_version`.
  bool Refused(const std::string& group_version) const;
  // Notes that the server refused streamed listings of `group_version`;
  // true the first time, when the caller tells why.
  bool Refuse(const std::string& group_version);

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string> refused_;
};

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_WATCH_LIST_SUPPORT_H_
