#ifndef PLATFORM_KUBE_GVK_H_
#define PLATFORM_KUBE_GVK_H_

// Group, version, kind and resource names of the Kubernetes API, with the
// text forms that log lines and error messages use.

#include <compare>
#include <functional>
#include <string>

namespace platform::kube {

struct GroupVersion {
  std::string group;
  std::string version;

  // "v1" for the core group, else "group/version".
  std::string String() const { return group.empty() ? version : group + "/" + version; }
  auto operator<=>(const GroupVersion&) const = default;
};

struct GroupKind {
  std::string group;
  std::string kind;

  // "Kind" for the core group, else "Kind.group".
  std::string String() const { return group.empty() ? kind : kind + "." + group; }
  auto operator<=>(const GroupKind&) const = default;
};

struct GroupResource {
  std::string group;
  std::string resource;

  // "resource" for the core group, else "resource.group".
  std::string String() const { return group.empty() ? resource : resource + "." + group; }
  auto operator<=>(const GroupResource&) const = default;
};

struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;

  GroupVersion GetGroupVersion() const { return {group, version}; }
  GroupKind GetGroupKind() const { return {group, kind}; }
  // "apps/v1, Kind=Deployment"; "/v1, Kind=Pod" for the core group.
  std::string String() const { return group + "/" + version + ", Kind=" + kind; }
  bool Empty() const { return group.empty() && version.empty() && kind.empty(); }
  auto operator<=>(const GroupVersionKind&) const = default;
};

struct GroupVersionResource {
  std::string group;
  std::string version;
  std::string resource;

  GroupVersion GetGroupVersion() const { return {group, version}; }
  GroupResource GetGroupResource() const { return {group, resource}; }
  // "apps/v1, Resource=deployments"; "/v1, Resource=services" for the core group.
  std::string String() const { return group + "/" + version + ", Resource=" + resource; }
  bool Empty() const { return group.empty() && version.empty() && resource.empty(); }
  auto operator<=>(const GroupVersionResource&) const = default;
};

// Splits "group/version" or "version" (core group).
inline GroupVersion ParseGroupVersion(const std::string& api_version) {
  auto slash = api_version.find('/');
  if (slash == std::string::npos) return {"", api_version};
  return {api_version.substr(0, slash), api_version.substr(slash + 1)};
}

}  // namespace platform::kube

template <>
struct std::hash<platform::kube::GroupVersionKind> {
  size_t operator()(const platform::kube::GroupVersionKind& g) const noexcept {
    std::hash<std::string> h;
    return h(g.group) ^ (h(g.version) * 31) ^ (h(g.kind) * 131);
  }
};

template <>
struct std::hash<platform::kube::GroupVersionResource> {
  size_t operator()(const platform::kube::GroupVersionResource& g) const noexcept {
    std::hash<std::string> h;
    return h(g.group) ^ (h(g.version) * 31) ^ (h(g.resource) * 131);
  }
};

#endif  // PLATFORM_KUBE_GVK_H_
