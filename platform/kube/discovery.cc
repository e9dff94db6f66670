#include "platform/kube/discovery.h"

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>

#include "platform/kube/gojson.h"
#include "platform/thread/group.h"

namespace platform::kube {

namespace {

using Json = nlohmann::json;

// Asks for the aggregated document (one answer for every group and its
// resources) in either version servers have served, and takes the legacy
// answer from a server without it.
// Requests of the per-group form in flight at once.
constexpr size_t kParallelReads = 8;

constexpr char kAggregatedAccept[] =
    "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList,"
    "application/json;g=apidiscovery.k8s.io;v=v2beta1;as=APIGroupDiscoveryList,"
    "application/json";

std::string S(const Json& j, const char* k) {
  if (!j.is_object()) return "";
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The texts of the array `j[k]`; other members are dropped.
std::vector<std::string> Strings(const Json& j, const char* k) {
  std::vector<std::string> out;
  if (!j.is_object()) return out;
  auto it = j.find(k);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& s : *it) {
    if (s.is_string()) out.push_back(s.get<std::string>());
  }
  return out;
}

// The member `k` of `j` when it is an array, else an empty one.
const Json& Array(const Json& j, const char* k) {
  static const Json kEmpty = Json::array();
  if (!j.is_object()) return kEmpty;
  auto it = j.find(k);
  return it != j.end() && it->is_array() ? *it : kEmpty;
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

// The same for an entry of the aggregated form.
std::string MalformedAggregatedResource(const Json& r) {
  if (!r.is_object()) return "not an object";
  if (S(r, "resource").empty()) return "no resource";
  if (auto n = r.find("scope"); n != r.end() && !n->is_string()) return "scope is not a text";
  return "";
}

// Discovery answers are outside input: read through the bounded reader.
Result<Json> ParseAnswer(const std::string& body, const std::string& path) {
  auto j = ParseJSON(body);
  if (!j.ok() || !j->is_object()) return Status::Error("invalid discovery answer of " + path);
  return j;
}

Result<Json> GetJSON(Client& c, const Context& ctx, const std::string& path) {
  auto body = c.GetRaw(ctx, path);
  if (!body.ok()) return body.status();
  return ParseAnswer(*body, path);
}

bool IsAggregated(const Json& j) { return S(j, "kind") == "APIGroupDiscoveryList"; }

// The error of a partial discovery, or OK when nothing failed.
Status PartialError(std::map<GroupVersion, Status> groups) {
  if (groups.empty()) return Status();
  auto failed = std::make_shared<GroupDiscoveryFailedError>();
  failed->groups = std::move(groups);
  std::string msg = "unable to retrieve the complete list of server APIs: ";
  bool first = true;
  for (const auto& [gv, err] : failed->groups) {
    if (!first) msg += ", ";
    first = false;
    msg += gv.String() + ": " + err.message();
  }
  return Status::Error(msg, failed);
}

// Whether `snap` serves `plural` in group-version `gv`.
bool Serves(const DiscoverySnapshot& snap, const GroupVersion& gv, const std::string& plural) {
  for (const auto& l : snap.resources) {
    if (l.group_version.group != gv.group || l.group_version.version != gv.version) continue;
    for (const auto& r : l.resources) {
      if (r.name == plural) return true;
    }
  }
  return false;
}

}  // namespace

Result<std::shared_ptr<const DiscoverySnapshot>> DiscoveryCache::Get(const Context& ctx,
                                                                     const Fetch& fetch,
                                                                     bool partial_ok) {
  uint64_t seen;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (current_ && !stale_ && (partial_ok || current_->error.ok())) return current_;
    seen = generation_;
  }
  return Refresh(ctx, fetch, seen);
}

Result<std::shared_ptr<const DiscoverySnapshot>> DiscoveryCache::Refresh(
    const Context& ctx, const Fetch& fetch, std::optional<uint64_t> seen) {
  uint64_t marks;
  {
    std::unique_lock<std::mutex> l(mu_);
    while (flight_) {
      // Whoever waited for a read that failed gets its failure: reading
      // again at once would fail the same way, one caller after another.
      std::shared_ptr<Flight> awaited = flight_;
      ++waiting_;
      // Short waits so that a cancelled caller leaves promptly.
      while (!awaited->done && !ctx.Done()) loaded_.wait_for(l, std::chrono::milliseconds(20));
      --waiting_;
      if (!awaited->done) return ctx.Err();
      if (!awaited->error.ok()) return awaited->error;
    }
    if (seen && *seen != generation_ && current_ && !stale_) return current_;
    flight_ = std::make_shared<Flight>();
    marks = marks_;
  }
  // Ends the read on every way out, an exception included: a read left in
  // flight would make every later caller wait for a read that never ends.
  std::shared_ptr<DiscoverySnapshot> next;
  Status failed;
  struct EndRead {
    DiscoveryCache* c;
    std::shared_ptr<DiscoverySnapshot>* next;
    Status* failed;
    uint64_t marks;
    ~EndRead() {
      {
        std::lock_guard<std::mutex> l(c->mu_);
        c->flight_->done = true;
        c->flight_->error = std::move(*failed);
        c->flight_.reset();
        if (*next) {
          (*next)->generation = ++c->generation_;
          c->current_ = std::move(*next);
          // A change marked while this read ran may be missing from it.
          c->stale_ = c->marks_ != marks;
        }
      }
      c->loaded_.notify_all();
    }
  } end{this, &next, &failed, marks};
  auto snap = std::make_shared<DiscoverySnapshot>();
  Status s = fetch(ctx, snap.get());
  if (!s.ok()) {
    // A read cut short by this caller's own context says nothing about the
    // server: the waiters read for themselves.
    if (!ctx.Done()) failed = s;
    return s;
  }
  // Groups that failed (an aggregated server that is down) leave their kinds
  // unknown; the rest of the snapshot is still good.
  next = snap;
  return std::shared_ptr<const DiscoverySnapshot>(snap);
}

size_t DiscoveryCache::waiting() const {
  std::lock_guard<std::mutex> l(mu_);
  return waiting_;
}

void DiscoveryCache::MarkStale() {
  std::lock_guard<std::mutex> l(mu_);
  stale_ = true;
  ++marks_;
}

std::shared_ptr<const DiscoverySnapshot> DiscoveryCache::Current() const {
  std::lock_guard<std::mutex> l(mu_);
  return current_;
}

DiscoveryClient::DiscoveryClient(std::shared_ptr<Client> client, log_::KVLogger log)
    : client_(std::move(client)), log_(std::move(log)) {
  if (client_) shared_ = client_->config().discovery;
  reader_ = shared_ && shared_->reader() ? shared_->reader() : client_;
}

Result<VersionInfo> DiscoveryClient::ServerVersion(const Context& ctx) {
  auto j = GetJSON(*reader_, ctx, "/version");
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

std::vector<APIGroup> DiscoveryClient::LegacyGroups(const Json& api, const Json& apis) {
  std::vector<APIGroup> out;
  APIGroup core;
  core.versions = Strings(api, "versions");
  if (!core.versions.empty()) {
    core.preferred_version = core.versions.front();
    out.push_back(core);
  }
  for (const auto& gj : Array(apis, "groups")) {
    APIGroup grp;
    grp.name = S(gj, "name");
    if (grp.name.empty()) {
      log_.Info("skipping a malformed discovery group", "path", "/apis");
      continue;
    }
    for (const auto& v : Array(gj, "versions")) {
      if (std::string ver = S(v, "version"); !ver.empty()) grp.versions.push_back(ver);
    }
    if (auto p = gj.find("preferredVersion"); p != gj.end()) {
      grp.preferred_version = S(*p, "version");
    }
    if (grp.preferred_version.empty() && !grp.versions.empty()) {
      grp.preferred_version = grp.versions.front();
    }
    out.push_back(std::move(grp));
  }
  return out;
}

Result<std::vector<APIGroup>> DiscoveryClient::ServerGroups(const Context& ctx) {
  auto legacy = GetJSON(*reader_, ctx, "/api");
  if (!legacy.ok()) return legacy.status();
  auto groups = GetJSON(*reader_, ctx, "/apis");
  if (!groups.ok()) return groups.status();
  return LegacyGroups(*legacy, *groups);
}

APIResourceList DiscoveryClient::ParseResourceList(const Json& j, const GroupVersion& gv,
                                                   const std::string& path) {
  APIResourceList l;
  l.group_version = gv;
  for (const auto& r : Array(j, "resources")) {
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
  return l;
}

Result<APIResourceList> DiscoveryClient::ServerResourcesForGroupVersion(const Context& ctx,
                                                                        const GroupVersion& gv) {
  if (Status s = ValidatePathSegment("version", gv.version); !s.ok()) return s;
  if (!gv.group.empty()) {
    if (Status s = ValidatePathSegment("group", gv.group); !s.ok()) return s;
  }
  std::string path = gv.group.empty() ? "/api/" + gv.version : "/apis/" + gv.String();
  auto j = GetJSON(*reader_, ctx, path);
  if (!j.ok()) return j.status();
  return ParseResourceList(*j, gv, path);
}

void DiscoveryClient::ParseAggregated(const Json& j, const std::string& path,
                                      DiscoverySnapshot* out,
                                      std::map<GroupVersion, Status>* failed) {
  for (const auto& item : Array(j, "items")) {
    APIGroup grp;
    if (auto m = item.find("metadata"); item.is_object() && m != item.end()) {
      grp.name = S(*m, "name");
    }
    // Only the legacy document has the unnamed group.
    if (grp.name.empty() != (path == "/api")) {
      log_.Info("skipping a malformed discovery group", "path", path);
      continue;
    }
    for (const auto& vj : Array(item, "versions")) {
      std::string version = S(vj, "version");
      if (version.empty()) {
        log_.Info("skipping a malformed discovery version", "path", path, "group", grp.name);
        continue;
      }
      grp.versions.push_back(version);
      GroupVersion gv{grp.name, version};
      // A stale version is one whose aggregated server did not answer.
      if (S(vj, "freshness") == "Stale") {
        (*failed)[gv] = Status::Error("stale GroupVersion discovery: " + gv.String());
        continue;
      }
      APIResourceList l;
      l.group_version = gv;
      for (const auto& r : Array(vj, "resources")) {
        if (std::string why = MalformedAggregatedResource(r); !why.empty()) {
          log_.Info("skipping a malformed discovery entry", "path", path, "group_version",
                    gv.String(), "reason", why);
          continue;
        }
        // The kind's group and version are kept only where they differ from
        // the group-version's, as the legacy form has them.
        auto kind_of = [&](const Json& e, APIResource* a) {
          auto rk = e.find("responseKind");
          if (rk == e.end() || !rk->is_object()) return;
          a->kind = S(*rk, "kind");
          std::string g = S(*rk, "group"), v = S(*rk, "version");
          if (v.empty() || (g == gv.group && v == gv.version)) return;
          a->group = g;
          a->version = v;
        };
        APIResource a;
        a.name = S(r, "resource");
        a.singular_name = S(r, "singularResource");
        a.namespaced = S(r, "scope") == "Namespaced";
        kind_of(r, &a);
        a.verbs = Strings(r, "verbs");
        a.short_names = Strings(r, "shortNames");
        // The resource first, then its subresources, as the legacy form
        // lists them.
        std::vector<APIResource> subs;
        for (const auto& sr : Array(r, "subresources")) {
          std::string name = S(sr, "subresource");
          if (name.empty()) {
            log_.Info("skipping a malformed discovery entry", "path", path, "group_version",
                      gv.String(), "reason", "no subresource");
            continue;
          }
          APIResource sub;
          sub.name = a.name + "/" + name;
          sub.namespaced = a.namespaced;
          kind_of(sr, &sub);
          sub.verbs = Strings(sr, "verbs");
          subs.push_back(std::move(sub));
        }
        l.resources.push_back(std::move(a));
        for (auto& sub : subs) l.resources.push_back(std::move(sub));
      }
      out->resources.push_back(std::move(l));
    }
    if (!grp.versions.empty()) {
      grp.preferred_version = grp.versions.front();
      out->groups.push_back(std::move(grp));
    }
  }
}

Status DiscoveryClient::Fetch(const Context& ctx, DiscoverySnapshot* out) {
  auto api = reader_->GetRawAccept(ctx, "/api", kAggregatedAccept);
  if (!api.ok()) return api.status();
  auto api_json = ParseAnswer(api->body, "/api");
  if (!api_json.ok()) return api_json.status();
  auto apis = reader_->GetRawAccept(ctx, "/apis", kAggregatedAccept);
  if (!apis.ok()) return apis.status();
  auto apis_json = ParseAnswer(apis->body, "/apis");
  if (!apis_json.ok()) return apis_json.status();
  std::map<GroupVersion, Status> failed;
  if (IsAggregated(*api_json) && IsAggregated(*apis_json)) {
    ParseAggregated(*api_json, "/api", out, &failed);
    ParseAggregated(*apis_json, "/apis", out, &failed);
    out->error = PartialError(std::move(failed));
    return Status();
  }
  // A server without the aggregated form answered with the legacy one: one
  // request per group-version, a few at a time, since one after the other
  // costs a round trip each and servers have hundreds with their custom
  // resources.
  out->groups = LegacyGroups(*api_json, *apis_json);
  std::vector<GroupVersion> gvs;
  for (const APIGroup& grp : out->groups) {
    for (const std::string& v : grp.versions) gvs.push_back({grp.name, v});
  }
  std::vector<std::optional<Result<APIResourceList>>> got(gvs.size());
  {
    platform::thread::Group group(ctx);
    std::atomic<size_t> next = 0;
    size_t workers = std::min(kParallelReads, gvs.size());
    for (size_t w = 0; w < workers; ++w) {
      group.Go([&]() -> Status {
        for (size_t i; (i = next++) < gvs.size();) {
          got[i] = ServerResourcesForGroupVersion(group.context(), gvs[i]);
        }
        return Status();
      });
    }
    group.Wait().IgnoreError();  // the workers keep each read's error in `got`
  }
  if (Status e = ctx.Err(); !e.ok()) return e;
  for (size_t i = 0; i < gvs.size(); ++i) {
    if (!got[i]->ok()) {
      failed[gvs[i]] = got[i]->status();
      continue;
    }
    out->resources.push_back(std::move(**got[i]));
  }
  out->error = PartialError(std::move(failed));
  return Status();
}

std::shared_ptr<DiscoveryCache> DiscoveryClient::Cache() {
  if (shared_) return shared_;
  std::lock_guard<std::mutex> l(own_mu_);
  if (!own_) own_ = std::make_shared<DiscoveryCache>();
  return own_;
}

Result<std::shared_ptr<const DiscoverySnapshot>> DiscoveryClient::Snapshot(const Context& ctx,
                                                                           bool partial_ok) {
  return Cache()->Get(
      ctx, [this](const Context& c, DiscoverySnapshot* out) { return Fetch(c, out); }, partial_ok);
}

Result<std::shared_ptr<const DiscoverySnapshot>> DiscoveryClient::Refresh(
    const Context& ctx, std::optional<uint64_t> seen) {
  return Cache()->Refresh(
      ctx, [this](const Context& c, DiscoverySnapshot* out) { return Fetch(c, out); }, seen);
}

Status DiscoveryClient::ServerGroupsAndResources(const Context& ctx, std::vector<APIGroup>* groups,
                                                 std::vector<APIResourceList>* out) {
  std::shared_ptr<const DiscoverySnapshot> snap;
  if (shared_) {
    auto s = Snapshot(ctx, /*partial_ok=*/false);
    if (!s.ok()) return s.status();
    snap = *s;
  } else {
    auto own = std::make_shared<DiscoverySnapshot>();
    if (Status s = Fetch(ctx, own.get()); !s.ok()) return s;
    snap = own;
  }
  out->insert(out->end(), snap->resources.begin(), snap->resources.end());
  if (groups != nullptr) *groups = snap->groups;
  return snap->error;
}

void DiscoveryClient::CRDChanged(const Json& crd, bool deleted) {
  if (!shared_) return;
  auto snap = shared_->Current();
  if (!snap) return;
  const Json* spec = crd.is_object() && crd.contains("spec") ? &crd["spec"] : nullptr;
  if (spec == nullptr || !spec->is_object()) return;
  std::string group = S(*spec, "group");
  std::string plural;
  if (auto n = spec->find("names"); n != spec->end()) plural = S(*n, "plural");
  if (group.empty() || plural.empty()) return;
  for (const auto& v : Array(*spec, "versions")) {
    std::string name = S(v, "name");
    if (name.empty()) continue;
    auto served = v.find("served");
    bool serves = served != v.end() && served->is_boolean() && served->get<bool>();
    bool listed = Serves(*snap, {group, name}, plural);
    if (deleted ? listed : serves != listed) {
      shared_->MarkStale();
      return;
    }
  }
}

}  // namespace platform::kube
