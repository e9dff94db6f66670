/*
 * Files cached objects under their IntentID annotation, reads them back by it, maps changed
 * objects to reconcile requests, and deletes an object only as it was read. IntentIDIndexValues
 * supplies the values for the index that IndexByIntentID registers and ListByIntentID queries. The
 * listing registers a lacking index itself, so its callers need no set-up call.
 */
#include "agent/pkg/intent-agent/common/intent_index.h"

namespace agent::pkg::intent_agent::common {

using platform::Result;
using platform::Status;

std::vector<std::string> IntentIDIndexValues(const platform::kube::Unstructured& obj) {
  platform::kube::StringMap annotations = obj.GetAnnotations();
  auto it = annotations.find(kIntentIDAnnotation);
  // No values means the object is not filed at all, so a listing of any non-empty IntentID leaves
  // it out.
  if (it == annotations.end() || it->second.empty()) return {};
  return {it->second};
}

platform::manager::MapFunc RequestsByIntentID(std::optional<std::string> missing) {
  return [missing = std::move(missing)](
             const platform::Context&,
             const platform::kube::Object& obj) -> std::vector<platform::manager::Request> {
    platform::kube::StringMap annotations = obj.GetAnnotations();
    if (auto it = annotations.find(kIntentIDAnnotation);
        it != annotations.end() && !it->second.empty()) {
      return {{"", it->second}};
    }
    if (missing) return {{"", *missing}};
    return {};
  };
}

Status IndexByIntentID(const platform::Context& ctx, platform::manager::Cache& cache,
                       const platform::kube::GroupVersionKind& gvk) {
  return cache.IndexField(ctx, gvk, kIntentIDField, IntentIDIndexValues);
}

Result<std::vector<platform::kube::Unstructured>> ListByIntentID(
    const platform::Context& ctx, platform::manager::Cache& cache,
    const platform::kube::GroupVersionKind& gvk, const std::optional<std::string>& id) {
  auto found = cache.ListByIndex(ctx, gvk, kIntentIDField, id);
  // Only a lacking index is worth a second try; a result or any other error goes straight back.
  if (found.ok() || !platform::manager::IsNoIndex(found.status())) return found;
  // Another reader may add it meanwhile; either way the read that follows
  // finds it, or reports why not.
  Status added = IndexByIntentID(ctx, cache, gvk);
  found = cache.ListByIndex(ctx, gvk, kIntentIDField, id);
  // If the add failed because another reader registered the index first, the second read succeeds
  // and that failure is ignored.
  if (!found.ok() && platform::manager::IsNoIndex(found.status()) && !added.ok()) {
    return Status::Wrap("indexing " + gvk.String() + " by IntentID: ", added);
  }
  return found;
}

Status DeleteListed(const platform::Context& ctx, platform::manager::Client& client,
                    const platform::kube::Unstructured& obj) {
  platform::kube::DeleteOptions opts;
  platform::kube::Preconditions expect;
  // Only values the object carries become conditions; with neither, the options go out without
  // preconditions.
  if (std::string uid = obj.GetUID(); !uid.empty()) expect.uid = std::move(uid);
  if (std::string rv = obj.GetResourceVersion(); !rv.empty()) {
    expect.resource_version = std::move(rv);
  }
  if (expect.uid || expect.resource_version) opts.preconditions = std::move(expect);
  return client.Delete(ctx, obj, opts);
}

}  // namespace agent::pkg::intent_agent::common
