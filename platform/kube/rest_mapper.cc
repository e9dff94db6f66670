/*
 * Maps Kubernetes resources to kinds and back, from lists of API groups and their resources.
 * DiscoveryMapper flattens the lists once into entries_, sorted by group position and then by
 * version with the preferred one first, and answers queries by scanning them in that order. The
 * methods that return one answer take the front of the list their plural forms return.
 * StaticRESTMapper collects its own lists under mu_, builds a new DiscoveryMapper on each Add, and
 * forwards queries to the latest one.
 */
#include "platform/kube/rest_mapper.h"

#include <algorithm>
#include <cctype>

#include "platform/strings/strings.h"

namespace platform::kube {

namespace {
// One resource in one version. The gvr and the gvk can differ in group and version, since a
// resource may name a kind from elsewhere; queries by resource filter on the gvr, queries by kind
// on the gvk.
struct Entry {
  GroupVersionResource gvr;
  GroupVersionKind gvk;
  std::string singular;
  bool namespaced;
  int group_rank;    // position of the group in discovery
  int version_rank;  // position of the version in its group
};

// entries_ changes only in the constructor, so queries from several threads can read it without a
// lock.
class DiscoveryMapper : public RESTMapper {
 public:
  DiscoveryMapper(const std::vector<APIGroup>& groups,
                  const std::vector<APIResourceList>& resources) {
    for (size_t gi = 0; gi < groups.size(); ++gi) {
      const APIGroup& g = groups[gi];
      for (size_t vi = 0; vi < g.versions.size(); ++vi) {
        GroupVersion gv{g.name, g.versions[vi]};
        // Ranks the preferred version ahead of index 0. With versions v1beta1, v1 and v1
        // preferred, the ranks are 0 and -1, so v1 sorts first. If the preferred version is not
        // listed, the listed order stands.
        int vrank = g.versions[vi] == g.preferred_version ? -1 : static_cast<int>(vi);
        for (const APIResourceList& l : resources) {
          if (l.group_version != gv) continue;
          for (const APIResource& r : l.resources) {
            // An entry such as "pods/status" has the kind Pod as well, so keeping it would give
            // that kind a second mapping.
            if (r.name.find('/') != std::string::npos) continue;  // subresources
            Entry e;
            e.gvr = {gv.group, gv.version, r.name};
            // An empty group or version means that of the enclosing list.
            e.gvk = {r.group.empty() ? gv.group : r.group,
                     r.version.empty() ? gv.version : r.version, r.kind};
            e.singular = r.singular_name.empty() ? strings::Lower(r.kind) : r.singular_name;
            e.namespaced = r.namespaced;
            e.group_rank = static_cast<int>(gi);
            e.version_rank = vrank;
            entries_.push_back(std::move(e));
          }
        }
      }
    }
    // Stable, so resources of equal rank stay in the order they were listed and the front answer
    // is predictable.
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      if (a.group_rank != b.group_rank) return a.group_rank < b.group_rank;
      return a.version_rank < b.version_rank;
    });
  }

  // An empty group or version matches any, so an empty group does not mean the core group here.
  // The resource is lowercased and compared with both names: "Pod" becomes "pod" and finds pods by
  // its singular.
  Result<std::vector<GroupVersionResource>> ResourcesFor(const Context&,
                                                         const GroupVersionResource& in) override {
    std::string res = strings::Lower(in.resource);
    std::vector<GroupVersionResource> out;
    for (const Entry& e : entries_) {
      if (!in.group.empty() && e.gvr.group != in.group) continue;
      if (!in.version.empty() && e.gvr.version != in.version) continue;
      if (e.gvr.resource != res && e.singular != res) continue;
      out.push_back(e.gvr);
    }
    if (out.empty()) return NoResource(in);
    return out;
  }

  Result<GroupVersionResource> ResourceFor(const Context& ctx,
                                           const GroupVersionResource& in) override {
    auto all = ResourcesFor(ctx, in);
    if (!all.ok()) return all.status();
    // front() is valid because ResourcesFor returns an error rather than an empty list; the other
    // single-answer methods rely on the same rule.
    return all->front();
  }

  Result<std::vector<GroupVersionKind>> KindsFor(const Context&,
                                                 const GroupVersionResource& in) override {
    std::string res = strings::Lower(in.resource);
    std::vector<GroupVersionKind> out;
    for (const Entry& e : entries_) {
      if (!in.group.empty() && e.gvr.group != in.group) continue;
      if (!in.version.empty() && e.gvr.version != in.version) continue;
      if (e.gvr.resource != res && e.singular != res) continue;
      out.push_back(e.gvk);
    }
    if (out.empty()) return NoResource(in);
    return out;
  }

  Result<GroupVersionKind> KindFor(const Context& ctx, const GroupVersionResource& in) override {
    auto all = KindsFor(ctx, in);
    if (!all.ok()) return all.status();
    return all->front();
  }

  // Group and kind must match exactly, so here an empty group means the core group alone. Without
  // versions the mappings come in discovery order. With versions the caller's order wins:
  // {"v1beta1", "v1"} puts v1beta1 first even if v1 is preferred, and a version without a match is
  // passed over.
  Result<std::vector<RESTMapping>> RESTMappings(const Context&, const GroupKind& gk,
                                                const std::vector<std::string>& versions) override {
    std::vector<RESTMapping> out;
    auto add = [&](const Entry& e) {
      out.push_back({e.gvr, e.gvk, e.namespaced ? kRESTScopeNamespace : kRESTScopeRoot});
    };
    if (versions.empty()) {
      for (const Entry& e : entries_) {
        if (e.gvk.group == gk.group && e.gvk.kind == gk.kind) add(e);
      }
    } else {
      for (const std::string& v : versions) {
        for (const Entry& e : entries_) {
          if (e.gvk.group == gk.group && e.gvk.kind == gk.kind && e.gvk.version == v) add(e);
        }
      }
    }
    if (out.empty()) {
      auto d = std::make_shared<NoKindMatchError>();
      d->group_kind = gk;
      // The detail carries all the versions asked for, while the message names only the first.
      d->searched_versions = versions;
      std::string msg = "no matches for kind \"" + gk.kind + "\" in group \"" + gk.group + "\"";
      if (!versions.empty()) {
        msg = "no matches for kind \"" + gk.kind + "\" in version \"" +
              GroupVersion{gk.group, versions.front()}.String() + "\"";
      }
      return Status::Error(msg, d);
    }
    return out;
  }

  Result<RESTMapping> RESTMappingFor(const Context& ctx, const GroupKind& gk,
                                     const std::vector<std::string>& versions) override {
    auto all = RESTMappings(ctx, gk, versions);
    if (!all.ok()) return all.status();
    return all->front();
  }

  // Takes no group, so a name used in several groups gets the singular of the best ranked one.
  Result<std::string> ResourceSingularizer(const Context&, const std::string& resource) override {
    std::string r = strings::Lower(resource);
    for (const Entry& e : entries_) {
      if (e.gvr.resource == r || e.singular == r) return e.singular;
    }
    return NoResource({"", "", resource});
  }

 private:
  static Status NoResource(const GroupVersionResource& in) {
    auto d = std::make_shared<NoResourceMatchError>();
    d->partial = in;
    return Status::Error("no matches for " + in.String(), d);
  }
  std::vector<Entry> entries_;
};

}  // namespace

// Compares addresses, not contents: if the cause yields the same detail object, the detail belongs
// to a wrapped error and not to this status.
bool IsNoKindMatchItself(const Status& s) {
  const NoKindMatchError* d = s.Find<NoKindMatchError>();
  return d != nullptr && s.cause().Find<NoKindMatchError>() != d;
}

bool IsNoMatchError(const Status& s) {
  return s.Find<NoKindMatchError>() != nullptr || s.Find<NoResourceMatchError>() != nullptr;
}

// Passing the single version makes a missing one an error instead of falling back to another.
Result<RESTMapping> MappingFor(const Context& ctx, RESTMapper& mapper,
                               const GroupVersionKind& gvk) {
  return mapper.RESTMappingFor(ctx, gvk.GetGroupKind(), {gvk.version});
}

// Starts with an empty mapper, so Snapshot has one to return before the first Add.
StaticRESTMapper::StaticRESTMapper() : snapshot_(NewDiscoveryRESTMapper({}, {})) {}

void StaticRESTMapper::Add(const GroupVersionKind& gvk, const std::string& resource,
                           bool namespaced) {
  std::lock_guard<std::mutex> l(mu_);
  GroupVersion gv = gvk.GetGroupVersion();
  auto g = std::find_if(groups_.begin(), groups_.end(),
                        [&](const APIGroup& a) { return a.name == gv.group; });
  if (g == groups_.end()) {
    // The first version added for a group becomes its preferred one and stays so: adding v1beta1
    // and then v1 leaves v1beta1 ranked first.
    groups_.push_back({gv.group, {gv.version}, gv.version});
  } else if (std::find(g->versions.begin(), g->versions.end(), gv.version) == g->versions.end()) {
    g->versions.push_back(gv.version);
  }
  auto r = std::find_if(resources_.begin(), resources_.end(),
                        [&](const APIResourceList& a) { return a.group_version == gv; });
  if (r == resources_.end()) {
    resources_.push_back({gv, {}});
    // push_back may move the elements, so the iterator is taken afresh.
    r = std::prev(resources_.end());
  }
  // Adding a kind again in the same group and version replaces its earlier resource instead of
  // leaving two mappings.
  std::erase_if(r->resources, [&](const APIResource& a) { return a.kind == gvk.kind; });
  // Group, version and singular stay empty, so the mapper fills in those of the list and the
  // lowercased kind.
  APIResource a;
  a.name = resource;
  a.namespaced = namespaced;
  a.kind = gvk.kind;
  r->resources.push_back(std::move(a));
  // Builds a new mapper rather than changing the old one, so a query already running on an earlier
  // snapshot is undisturbed. The cost is a full rebuild for each Add.
  snapshot_ = NewDiscoveryRESTMapper(groups_, resources_);
}

// The lock covers just the pointer copy, and the returned pointer keeps that mapper alive across
// later Adds.
std::shared_ptr<RESTMapper> StaticRESTMapper::Snapshot() {
  std::lock_guard<std::mutex> l(mu_);
  return snapshot_;
}

// Each forwarded call takes its own snapshot, so two calls in a row may straddle an Add. A caller
// that needs consistent answers should hold one Snapshot and query that.
Result<GroupVersionKind> StaticRESTMapper::KindFor(const Context& ctx,
                                                   const GroupVersionResource& r) {
  return Snapshot()->KindFor(ctx, r);
}
Result<std::vector<GroupVersionKind>> StaticRESTMapper::KindsFor(const Context& ctx,
                                                                 const GroupVersionResource& r) {
  return Snapshot()->KindsFor(ctx, r);
}
Result<RESTMapping> StaticRESTMapper::RESTMappingFor(const Context& ctx, const GroupKind& gk,
                                                     const std::vector<std::string>& versions) {
  return Snapshot()->RESTMappingFor(ctx, gk, versions);
}
Result<std::vector<RESTMapping>> StaticRESTMapper::RESTMappings(
    const Context& ctx, const GroupKind& gk, const std::vector<std::string>& versions) {
  return Snapshot()->RESTMappings(ctx, gk, versions);
}
Result<GroupVersionResource> StaticRESTMapper::ResourceFor(const Context& ctx,
                                                           const GroupVersionResource& r) {
  return Snapshot()->ResourceFor(ctx, r);
}
Result<std::string> StaticRESTMapper::ResourceSingularizer(const Context& ctx,
                                                           const std::string& r) {
  return Snapshot()->ResourceSingularizer(ctx, r);
}
Result<std::vector<GroupVersionResource>> StaticRESTMapper::ResourcesFor(
    const Context& ctx, const GroupVersionResource& r) {
  return Snapshot()->ResourcesFor(ctx, r);
}

// The mapper copies what it needs from the lists, so they need not outlive this call, and later
// changes to them have no effect on it.
std::shared_ptr<RESTMapper> NewDiscoveryRESTMapper(const std::vector<APIGroup>& groups,
                                                   const std::vector<APIResourceList>& resources) {
  return std::make_shared<DiscoveryMapper>(groups, resources);
}

}  // namespace platform::kube
