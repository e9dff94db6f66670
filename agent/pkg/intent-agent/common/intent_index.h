#ifndef AGENT_PKG_INTENT_AGENT_COMMON_INTENT_INDEX_H_
#define AGENT_PKG_INTENT_AGENT_COMMON_INTENT_INDEX_H_

// The index of the manager's cache by intent: each object of a kind filed
// under its non-empty IntentID annotation, so that a reconcile reads the
// objects of one intent without copying every object of the kind.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/intent-agent/common/keys.h"
#include "platform/context/context.h"
#include "platform/kube/gvk.h"
#include "platform/kube/unstructured.h"
#include "platform/manager/cache.h"
#include "platform/manager/client.h"
#include "platform/manager/handler.h"
#include "platform/status/status.h"

namespace agent::pkg::intent_agent::common {

// The field the index is registered under: its values are the annotation's
// own, so a field selector on it would read the same objects.
inline constexpr char kIntentIDField[] = "metadata.annotations.IntentID";
static_assert(std::string_view(kIntentIDField).ends_with(kIntentIDAnnotation));

// The object's IntentID, or nothing when it is absent or empty.
std::vector<std::string> IntentIDIndexValues(const platform::kube::Unstructured& obj);

// Maps an object to one cluster-scoped request named by its IntentID; an
// object without one (or with an empty one) maps to a request named
// `missing`, or to none when `missing` is nullopt.
platform::manager::MapFunc RequestsByIntentID(std::optional<std::string> missing);

// Adds the index to the informer of `gvk` in `cache`; it covers at once
// what the informer holds. Fails when the informer has it already.
platform::Status IndexByIntentID(const platform::Context& ctx, platform::manager::Cache& cache,
                                 const platform::kube::GroupVersionKind& gvk);

// The objects of `gvk` whose IntentID is `id` (any non-empty one when `id`
// is nullopt), in key order. An informer without the index (made before it
// was asked for, or made anew after its kind was dropped) is given it
// first.
platform::Result<std::vector<platform::kube::Unstructured>> ListByIntentID(
    const platform::Context& ctx, platform::manager::Cache& cache,
    const platform::kube::GroupVersionKind& gvk, const std::optional<std::string>& id);

// Deletes `obj`, a copy read from the cache, only while it is still that
// object as read: the delete carries its UID and resourceVersion as
// preconditions, so one replaced meanwhile under the same name, or changed
// in place (taken over by another intent), stays and the delete fails with
// a conflict.
platform::Status DeleteListed(const platform::Context& ctx, platform::manager::Client& client,
                              const platform::kube::Unstructured& obj);

}  // namespace agent::pkg::intent_agent::common

#endif  // AGENT_PKG_INTENT_AGENT_COMMON_INTENT_INDEX_H_
