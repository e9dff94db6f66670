#include "platform/kube/discovery.h"

#include <nlohmann/json.hpp>

namespace platform::kube {

namespace {

using Json = nlohmann::json;

std::string S(const Json& j, const char* k) {
  if (!j.is_object()) return "";
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The texts of the array `j[k]`; other members are dropped.
std::vector<std::string> Strings(const Json& j, const char* k) {
  std::vector<std::string> out;
  auto it = j.find(k);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& s : *it) {
    if (s.is_string()) out.push_back(s.get<std::string>());
  }
  return out;
}

// Why a resource entry cannot be used, or empty when it can. Such an entry
// is skipped rather than failing the whole group-version: one bad entry of
// an aggregated server must not hide every other kind.
std::string MalformedResource(const Json& r) {
  if (!r.is_object()) return "not an object";
  if (S(r, "name").empty()) return "no name";
  if (auto n = r.find("namespaced"); n != r.end() && !n->is_boolean()) {
    return "namespaced is not a boolean";
  }
  return "";
}

Result<Json> GetJSON(Client& c, const Context& ctx, const std::string& path) {
  auto body = c.GetRaw(ctx, path);
  if (!body.ok()) return body.status();
  Json j = Json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return Status::Error("invalid discovery answer of " + path);
  return j;
}

}  // namespace

Result<VersionInfo> DiscoveryClient::ServerVersion(const Context& ctx) {
  auto j = GetJSON(*client_, ctx, "/version");
  if (!j.ok()) return j.status();
  VersionInfo v;
  v.major = S(*j, "major");
  v.minor = S(*j, "minor");
  v.git_version = S(*j, "gitVersion");
  v.git_commit = S(*j, "gitCommit");
  v.git_tree_state = S(*j, "gitTreeState");
  v.build_date = S(*j, "buildDate");
  v.go_version = S(*j, "goVersion");
  v.compiler = S(*j, "compiler");
  v.platform = S(*j, "platform");
  return v;
}

Result<std::vector<APIGroup>> DiscoveryClient::ServerGroups(const Context& ctx) {
  std::vector<APIGroup> out;
  auto legacy = GetJSON(*client_, ctx, "/api");
  if (!legacy.ok()) return legacy.status();
  APIGroup core;
  core.versions = Strings(*legacy, "versions");
  if (!core.versions.empty()) {
    core.preferred_version = core.versions.front();
    out.push_back(core);
  }
  auto groups = GetJSON(*client_, ctx, "/apis");
  if (!groups.ok()) return groups.status();
  if (auto g = groups->find("groups"); g != groups->end() && g->is_array()) {
    for (const auto& gj : *g) {
      APIGroup grp;
      grp.name = S(gj, "name");
      if (grp.name.empty()) {
        log_.Info("skipping a malformed discovery group", "path", "/apis");
        continue;
      }
      if (auto vs = gj.find("versions"); vs != gj.end() && vs->is_array()) {
        for (const auto& v : *vs) {
          if (std::string ver = S(v, "version"); !ver.empty()) grp.versions.push_back(ver);
        }
      }
      if (auto p = gj.find("preferredVersion"); p != gj.end()) {
        grp.preferred_version = S(*p, "version");
      }
      if (grp.preferred_version.empty() && !grp.versions.empty()) {
        grp.preferred_version = grp.versions.front();
      }
      out.push_back(std::move(grp));
    }
  }
  return out;
}

Result<APIResourceList> DiscoveryClient::ServerResourcesForGroupVersion(const Context& ctx,
                                                                        const GroupVersion& gv) {
  if (Status s = ValidatePathSegment("version", gv.version); !s.ok()) return s;
  if (!gv.group.empty()) {
    if (Status s = ValidatePathSegment("group", gv.group); !s.ok()) return s;
  }
  std::string path = gv.group.empty() ? "/api/" + gv.version : "/apis/" + gv.String();
  auto j = GetJSON(*client_, ctx, path);
  if (!j.ok()) return j.status();
  APIResourceList l;
  l.group_version = gv;
  if (auto rs = j->find("resources"); rs != j->end() && rs->is_array()) {
    for (const auto& r : *rs) {
      if (std::string why = MalformedResource(r); !why.empty()) {
        log_.Info("skipping a malformed discovery entry", "path", path, "reason", why);
        continue;
      }
      APIResource a;
      a.name = S(r, "name");
      a.singular_name = S(r, "singularName");
      auto n = r.find("namespaced");
      a.namespaced = n != r.end() && n->get<bool>();
      a.group = S(r, "group");
      a.version = S(r, "version");
      a.kind = S(r, "kind");
      a.verbs = Strings(r, "verbs");
      a.short_names = Strings(r, "shortNames");
      l.resources.push_back(std::move(a));
    }
  }
  return l;
}

Status DiscoveryClient::ServerGroupsAndResources(const Context& ctx, std::vector<APIGroup>* groups,
                                                 std::vector<APIResourceList>* out) {
  auto g = ServerGroups(ctx);
  if (!g.ok()) return g.status();
  auto failed = std::make_shared<GroupDiscoveryFailedError>();
  for (const APIGroup& grp : *g) {
    for (const std::string& v : grp.versions) {
      GroupVersion gv{grp.name, v};
      auto r = ServerResourcesForGroupVersion(ctx, gv);
      if (!r.ok()) {
        if (Status e = ctx.Err(); !e.ok()) return e;
        failed->groups[gv] = r.status();
        continue;
      }
      out->push_back(std::move(*r));
    }
  }
  if (groups != nullptr) *groups = std::move(*g);
  if (failed->groups.empty()) return Status();
  std::string msg = "unable to retrieve the complete list of server APIs: ";
  bool first = true;
  for (const auto& [gv, err] : failed->groups) {
    if (!first) msg += ", ";
    first = false;
    msg += gv.String() + ": " + err.message();
  }
  return Status::Error(msg, failed);
}

}  // namespace platform::kube
