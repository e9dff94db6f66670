#ifndef PLATFORM_KUBE_GVK_H_
#define PLATFORM_KUBE_GVK_H_

// Group, version, kind and resource names of the Kubernetes API, with the
// text forms that log lines and error messages use.

#include <compare>
#include <functional>
#include <string>

namespace platform::kube {

// An API group at one version ("apps", "v1"); the core group is "".
struct GroupVersion {
  // The API group; empty for the core group.
  std::string group;
  // The version within the group ("v1", "v1alpha1").
  std::string version;

  // "v1" for the core group, else "group/version".
  std::string String() const { return group.empty() ? version : group + "/" + version; }
  // Member by member, so that the type orders map keys.
  auto operator<=>(const GroupVersion&) const = default;
};

// A kind of any version of its group.
struct GroupKind {
  // The API group; empty for the core group.
  std::string group;
  // The kind's name ("Deployment").
  std::string kind;

  // "Kind" for the core group, else "Kind.group".
  std::string String() const { return group.empty() ? kind : kind + "." + group; }
  // Member by member, so that the type orders map keys.
  auto operator<=>(const GroupKind&) const = default;
};

// A resource (the plural name in request paths) of any version of its group.
struct GroupResource {
  // The API group; empty for the core group.
  std::string group;
  // The resource's name ("deployments").
  std::string resource;

  // "resource" for the core group, else "resource.group".
  std::string String() const { return group.empty() ? resource : resource + "." + group; }
  // Member by member, so that the type orders map keys.
  auto operator<=>(const GroupResource&) const = default;
};

// A kind at one version of its group: what an object's apiVersion and kind
// name.
struct GroupVersionKind {
  // The API group; empty for the core group.
  std::string group;
  // The version within the group.
  std::string version;
  // The kind's name.
  std::string kind;

  // The group and version.
  GroupVersion GetGroupVersion() const { return {group, version}; }
  // The group and kind, without the version.
  GroupKind GetGroupKind() const { return {group, kind}; }
  // "apps/v1, Kind=Deployment"; "/v1, Kind=Pod" for the core group.
  std::string String() const { return group + "/" + version + ", Kind=" + kind; }
  // True when no member is set.
  bool Empty() const { return group.empty() && version.empty() && kind.empty(); }
  // Member by member, so that the type orders map keys.
  auto operator<=>(const GroupVersionKind&) const = default;
};

// A resource at one version of its group: what a request path names.
struct GroupVersionResource {
  // The API group; empty for the core group.
  std::string group;
  // The version within the group.
  std::string version;
  // The resource's name (plural, lower case).
  std::string resource;

  // The group and version.
  GroupVersion GetGroupVersion() const { return {group, version}; }
  // The group and resource, without the version.
  GroupResource GetGroupResource() const { return {group, resource}; }
  // "apps/v1, Resource=deployments"; "/v1, Resource=services" for the core group.
  std::string String() const { return group + "/" + version + ", Resource=" + resource; }
  // True when no member is set.
  bool Empty() const { return group.empty() && version.empty() && resource.empty(); }
  // Member by member, so that the type orders map keys.
  auto operator<=>(const GroupVersionResource&) const = default;
};

// Splits "group/version" or "version" (core group).
inline GroupVersion ParseGroupVersion(const std::string& api_version) {
  auto slash = api_version.find('/');
  if (slash == std::string::npos) return {"", api_version};
  return {api_version.substr(0, slash), api_version.substr(slash + 1)};
}

}  // namespace platform::kube

// So that a GroupVersionKind keys an unordered map.
template <>
struct std::hash<platform::kube::GroupVersionKind> {
  // Mixes the hashes of the three members.
  size_t operator()(const platform::kube::GroupVersionKind& g) const noexcept {
    std::hash<std::string> h;
    return h(g.group) ^ (h(g.version) * 31) ^ (h(g.kind) * 131);
  }
};

// So that a GroupVersionResource keys an unordered map.
template <>
struct std::hash<platform::kube::GroupVersionResource> {
  // Mixes the hashes of the three members.
  size_t operator()(const platform::kube::GroupVersionResource& g) const noexcept {
    std::hash<std::string> h;
    return h(g.group) ^ (h(g.version) * 31) ^ (h(g.resource) * 131);
  }
};

#endif  // PLATFORM_KUBE_GVK_H_
