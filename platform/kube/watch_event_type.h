#ifndef PLATFORM_KUBE_WATCH_EVENT_TYPE_H_
#define PLATFORM_KUBE_WATCH_EVENT_TYPE_H_

// The types of the events of a watch stream, as the API server names them.

namespace platform::kube {

// An object was created (or is listed at the start of a watch).
inline constexpr char kWatchAdded[] = "ADDED";
// An object changed.
inline constexpr char kWatchModified[] = "MODIFIED";
// An object was deleted; the event carries its last state.
inline constexpr char kWatchDeleted[] = "DELETED";
// Only the resource version moved on; the object carries nothing else.
inline constexpr char kWatchBookmark[] = "BOOKMARK";
// The watch failed; the object is the failure's Status.
inline constexpr char kWatchError[] = "ERROR";

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_WATCH_EVENT_TYPE_H_
