/*
 * Follows the cluster's CRDs and tells a callback of those that come or go. A reflector drives the
 * watch object as its list-watch store. Listed items are cut down to summaries and held back until
 * the listing completes, while watch events go straight to the callback once their kind is
 * admitted. Both paths make their summaries with the same function, which takes missing or
 * mistyped version fields without failing.
 */
#include "agent/pkg/sync-agent/agent/crd_watch.h"

namespace agent::pkg::sync_agent::agent {

namespace kube = platform::kube;

const kube::GroupVersionResource& CRDResource() {
  // Allocated once and never deleted, so the returned reference stays valid even while other
  // statics are destroyed at exit.
  static const auto* r =
      new kube::GroupVersionResource{"apiextensions.k8s.io", "v1", "customresourcedefinitions"};
  return *r;
}

const kube::GroupVersionKind& CRDKind() {
  static const auto* k =
      new kube::GroupVersionKind{"apiextensions.k8s.io", "v1", "CustomResourceDefinition"};
  return *k;
}

CRDSummary CRDSummary::Of(const kube::Unstructured& crd) {
  CRDSummary out;
  out.name = crd.GetName();
  out.group = crd.NestedString({"spec", "group"}).value_or("");
  out.plural = crd.NestedString({"spec", "names", "plural"}).value_or("");
  const auto* versions = crd.Field({"spec", "versions"});
  if (versions == nullptr || !versions->is_array()) return out;
  out.versions.reserve(versions->size());
  for (const auto& v : *versions) {
    Version& o = out.versions.emplace_back();
    // The entry was added before this check, so one that is no object keeps its place: ["v9",
    // {"name": "v2"}] gives two versions, the first with an empty name.
    if (!v.is_object()) continue;
    if (auto n = v.find("name"); n != v.end() && n->is_string()) o.name = *n;
    auto served = v.find("served");
    // Only a JSON true counts as served; a missing field or the string "true" gives false.
    o.served = served != v.end() && served->is_boolean() && served->get<bool>();
  }
  return out;
}

kube::Json CRDSummary::ToJSON() const {
  kube::Json vs = kube::Json::array();
  for (const auto& v : versions) vs.push_back({{"name", v.name}, {"served", v.served}});
  return {
      {"metadata", {{"name", name}}},
      {"spec", {{"group", group}, {"names", {{"plural", plural}}}, {"versions", std::move(vs)}}}};
}

CRDWatch::CRDWatch(std::shared_ptr<kube::Client> dynamic, platform::log_::Logger log,
                   observer::ReflectorOptions opts, OnChange on_change)
    : CRDWatch(observer::DynamicSource(std::move(dynamic), CRDResource()), std::move(log),
               std::move(opts), std::move(on_change)) {}

CRDWatch::CRDWatch(kube::ListWatchSource source, platform::log_::Logger log,
                   observer::ReflectorOptions opts, OnChange on_change)
    : on_change_(std::move(on_change)),
      reflector_(CRDResource().String(), std::move(source), CRDKind(),
                 static_cast<kube::ListWatchStore*>(this), observer::Duration::zero(),
                 std::move(log), std::move(opts)) {}

platform::Status CRDWatch::ListItem(kube::Unstructured& item) {
  listed_.push_back(CRDSummary::Of(item));
  return {};
}

void CRDWatch::ListCompleted() {
  std::vector<CRDSummary> listed;
  // Empties listed_ before the callbacks run, so the summaries are released when this call returns
  // and not kept until the next listing starts.
  listed.swap(listed_);
  for (const auto& crd : listed) on_change_(crd, false);
}

bool CRDWatch::Watched(kube::WatchEvent& e) {
  // An event the reflector does not admit, such as an object of another kind, reaches no callback;
  // the caller learns this from the false.
  if (!reflector_.Admits(e)) return false;
  if (e.type == kube::kWatchAdded) on_change_(CRDSummary::Of(e.object), false);
  if (e.type == kube::kWatchDeleted) on_change_(CRDSummary::Of(e.object), true);
  return true;
}

}  // namespace agent::pkg::sync_agent::agent
