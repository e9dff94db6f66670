#include "platform/manager/rest_mapper.h"

#include "platform/kube/errors.h"
#include "platform/kube/rest_mapper.h"

namespace platform::manager {

bool IsNoMatch(const Status& s) {
  return s.Find<NoKindMatchError>() != nullptr || kube::IsNoMatchError(s);
}

Status NoKindMatch(const kube::GroupVersionKind& gvk) {
  auto d = std::make_shared<NoKindMatchError>();
  d->gvk = gvk;
  return Status::Error("no matches for kind \"" + gvk.kind + "\" in version \"" +
                           gvk.GetGroupVersion().String() + "\"",
                       d);
}

void StaticRESTMapper::Add(const kube::GroupVersionKind& gvk, const std::string& resource,
                           bool namespaced) {
  std::lock_guard<std::mutex> l(mu_);
  by_kind_[gvk] = {gvk, {gvk.group, gvk.version, resource}, namespaced};
}

Result<RESTMapping> StaticRESTMapper::Mapping(const kube::GroupVersionKind& gvk) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = by_kind_.find(gvk);
  if (it == by_kind_.end()) return NoKindMatch(gvk);
  return it->second;
}

Result<RESTMapping> StaticRESTMapper::MappingFor(const kube::GroupVersionResource& gvr) {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [_, m] : by_kind_) {
    if (m.gvr == gvr) return m;
  }
  return Status::Error("no matches for resource " + gvr.String());
}

Status DynamicRESTMapper::Load(const kube::GroupVersion& gv) {
  auto list = discovery_.ServerResourcesForGroupVersion(Context::Background(), gv);
  if (!list.ok()) return list.status();
  std::map<std::string, RESTMapping> kinds;
  for (const auto& r : list->resources) {
    if (r.name.find('/') != std::string::npos) continue;  // subresources
    kube::GroupVersionKind gvk{r.group.empty() ? gv.group : r.group,
                               r.version.empty() ? gv.version : r.version, r.kind};
    kinds[r.kind] = {gvk, {gvk.group, gvk.version, r.name}, r.namespaced};
  }
  std::lock_guard<std::mutex> l(mu_);
  by_gv_[gv] = std::move(kinds);
  return Status();
}

Result<RESTMapping> DynamicRESTMapper::Mapping(const kube::GroupVersionKind& gvk) {
  auto lookup = [&]() -> std::optional<RESTMapping> {
    std::lock_guard<std::mutex> l(mu_);
    auto g = by_gv_.find(gvk.GetGroupVersion());
    if (g == by_gv_.end()) return std::nullopt;
    auto k = g->second.find(gvk.kind);
    if (k == g->second.end()) return std::nullopt;
    return k->second;
  };
  if (auto m = lookup()) return *m;
  // Unknown: the kind may have been installed since the last read.
  if (auto s = Load(gvk.GetGroupVersion()); !s.ok()) {
    if (kube::IsNotFound(s)) return NoKindMatch(gvk);
    return s;
  }
  if (auto m = lookup()) return *m;
  return NoKindMatch(gvk);
}

Result<RESTMapping> DynamicRESTMapper::MappingFor(const kube::GroupVersionResource& gvr) {
  auto lookup = [&]() -> std::optional<RESTMapping> {
    std::lock_guard<std::mutex> l(mu_);
    auto g = by_gv_.find(gvr.GetGroupVersion());
    if (g == by_gv_.end()) return std::nullopt;
    for (const auto& [_, m] : g->second) {
      if (m.gvr.resource == gvr.resource) return m;
    }
    return std::nullopt;
  };
  if (auto m = lookup()) return *m;
  if (auto s = Load(gvr.GetGroupVersion()); !s.ok()) return s;
  if (auto m = lookup()) return *m;
  return Status::Error("no matches for resource " + gvr.String());
}

}  // namespace platform::manager
