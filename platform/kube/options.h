#ifndef PLATFORM_KUBE_OPTIONS_H_
#define PLATFORM_KUBE_OPTIONS_H_

// Options of the REST verbs, as query parameters and bodies of the API.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/status/status.h"

namespace platform::kube {

class Unstructured;

// Told of an object of a listing that could not be decoded and is skipped:
// `identity` holds only what names it (see object_identity.h), `error`
// names it and says why, never its content.
using UndecodableFunc = std::function<void(const Unstructured& identity, const Status& error)>;

struct GetOptions {
  std::string resource_version;
};

struct ListOptions {
  std::string label_selector;
  std::string field_selector;
  // Page size; 0 means no paging.
  int64_t limit = 0;
  std::string continue_token;
  std::string resource_version;
  // "", "Exact" or "NotOlderThan".
  std::string resource_version_match;
  // Server-side bound of a list or watch.
  std::optional<int64_t> timeout_seconds;
  // Watch only: ask for BOOKMARK events.
  bool allow_watch_bookmarks = false;
  // Watch only: the initial events of a streaming list.
  std::optional<bool> send_initial_events;
  // Listings read item by item (ListPages, ListItems), not a parameter of
  // the request: told of each item skipped because it could not be
  // decoded. The listing goes on past such an item either way.
  UndecodableFunc on_undecodable;
};

// dryRun "All" is the only value the server accepts.
inline constexpr char kDryRunAll[] = "All";

struct CreateOptions {
  std::vector<std::string> dry_run;
  std::string field_manager;
  // "", "Ignore", "Warn" or "Strict".
  std::string field_validation;
};

using UpdateOptions = CreateOptions;

struct PatchOptions {
  std::vector<std::string> dry_run;
  std::string field_manager;
  std::string field_validation;
  // Apply patches only: take over conflicting fields.
  std::optional<bool> force;
};

struct Preconditions {
  std::optional<std::string> uid;
  std::optional<std::string> resource_version;
};

inline constexpr char kDeletePropagationForeground[] = "Foreground";
inline constexpr char kDeletePropagationBackground[] = "Background";
inline constexpr char kDeletePropagationOrphan[] = "Orphan";

struct DeleteOptions {
  std::optional<int64_t> grace_period_seconds;
  std::optional<Preconditions> preconditions;
  // "Foreground", "Background" or "Orphan".
  std::optional<std::string> propagation_policy;
  std::vector<std::string> dry_run;
};

enum class PatchType { kJSON, kMerge, kStrategicMerge, kApply };

// "application/json-patch+json", "application/merge-patch+json",
// "application/strategic-merge-patch+json", "application/apply-patch+yaml".
const char* PatchContentType(PatchType t);
// The patch type of a content type; anything but the four fails, so no
// caller-supplied text ever reaches a request header.
Result<PatchType> ParsePatchType(const std::string& content_type);

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_OPTIONS_H_
