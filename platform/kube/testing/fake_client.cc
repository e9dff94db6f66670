#include "platform/kube/testing/fake_client.h"

#include "platform/kube/errors.h"
#include "platform/kube/merge_patch.h"
#include "platform/kube/selector.h"

namespace platform::kube::testing {
namespace {

Status NotFound(const kube::GroupVersionResource& gvr, const std::string& name) {
  return kube::NewAPIError(404, "NotFound",
                           gvr.GetGroupResource().String() + " \"" + name + "\" not found",
                           gvr.group, gvr.resource, name);
}

Status NoResource(const kube::GroupVersionResource& gvr) {
  return kube::NewAPIError(404, "NotFound", "the server could not find the requested resource",
                           gvr.group, gvr.resource);
}

}  // namespace

class FakeClient::Stream : public kube::WatchStream {
 public:
  Stream(FakeClient* c, kube::GroupVersionResource gvr, std::string ns, int64_t from,
         kube::LabelSelector sel)
      : c_(c), gvr_(std::move(gvr)), ns_(std::move(ns)), next_rv_(from), sel_(std::move(sel)) {}
  Result<std::optional<kube::WatchEvent>> Next() override {
    std::unique_lock<std::mutex> l(c_->mu_);
    while (true) {
      if (stopped_) return std::optional<kube::WatchEvent>();
      for (const auto& e : c_->history_) {
        if (e.rv <= next_rv_ || e.gvr != gvr_) continue;
        if (!ns_.empty() && e.ev.object.GetNamespace() != ns_) continue;
        next_rv_ = e.rv;
        if (!sel_.Matches(e.ev.object.GetLabels())) continue;
        return std::optional<kube::WatchEvent>(e.ev);
      }
      c_->cv_.wait(l);
    }
  }
  void Stop() override {
    std::lock_guard<std::mutex> l(c_->mu_);
    stopped_ = true;
    c_->cv_.notify_all();
  }

 private:
  FakeClient* c_;
  kube::GroupVersionResource gvr_;
  std::string ns_;
  int64_t next_rv_;
  kube::LabelSelector sel_;
  bool stopped_ = false;
};

void FakeClient::Serve(const kube::GroupVersionResource& gvr, const std::string& kind,
                       bool namespaced) {
  std::lock_guard<std::mutex> l(mu_);
  auto& r = resources_[gvr];
  r.kind = kind;
  r.namespaced = namespaced;
}

void FakeClient::Seed(const kube::GroupVersionResource& gvr, kube::Unstructured obj) {
  std::lock_guard<std::mutex> l(mu_);
  auto& r = resources_[gvr];
  obj.SetAPIVersion(gvr.GetGroupVersion().String());
  if (obj.GetKind().empty()) obj.SetKind(r.kind);
  // An Unstructured takes any metadata.
  obj.SetUID("uid-" + std::to_string(++uid_)).IgnoreError();
  obj.SetResourceVersion(std::to_string(++rv_)).IgnoreError();
  r.objects[kube::NamespacedKey(obj.GetNamespace(), obj.GetName())] = obj;
  EmitLocked(gvr, kube::kWatchAdded, obj);
}

std::vector<std::string> FakeClient::writes() const {
  std::lock_guard<std::mutex> l(mu_);
  return writes_;
}

std::vector<kube::Unstructured> FakeClient::Objects(const kube::GroupVersionResource& gvr) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<kube::Unstructured> out;
  auto it = resources_.find(gvr);
  if (it == resources_.end()) return out;
  for (const auto& [_, o] : it->second.objects) out.push_back(o);
  return out;
}

void FakeClient::FailNext(const std::string& verb, const kube::GroupVersionResource& gvr,
                          Status err) {
  std::lock_guard<std::mutex> l(mu_);
  fail_next_[{verb, gvr}] = err;
}

Status FakeClient::Check(const std::string& verb, const kube::GroupVersionResource& gvr) {
  auto f = fail_next_.find({verb, gvr});
  if (f != fail_next_.end()) {
    Status s = f->second;
    fail_next_.erase(f);
    return s;
  }
  if (!resources_.count(gvr)) return NoResource(gvr);
  return Status();
}

void FakeClient::EmitLocked(const kube::GroupVersionResource& gvr, const std::string& type,
                            const kube::Unstructured& obj) {
  history_.push_back({rv_, gvr, {type, obj}});
  cv_.notify_all();
}

Result<kube::Unstructured> FakeClient::Get(const Context&, const kube::GroupVersionResource& gvr,
                                           const std::string& ns, const std::string& name,
                                           const kube::GetOptions&, const std::string&) {
  std::lock_guard<std::mutex> l(mu_);
  if (auto s = Check("get", gvr); !s.ok()) return s;
  auto& objs = resources_[gvr].objects;
  auto it = objs.find(kube::NamespacedKey(ns, name));
  if (it == objs.end()) return NotFound(gvr, name);
  return it->second;
}

Result<kube::UnstructuredList> FakeClient::List(const Context&,
                                                const kube::GroupVersionResource& gvr,
                                                const std::string& ns,
                                                const kube::ListOptions& opts) {
  ++list_calls_;
  auto sel = kube::LabelSelector::Parse(opts.label_selector);
  if (!sel.ok()) return kube::NewAPIError(400, "BadRequest", sel.status().message());
  std::lock_guard<std::mutex> l(mu_);
  if (auto s = Check("list", gvr); !s.ok()) return s;
  kube::UnstructuredList out;
  out.api_version = gvr.GetGroupVersion().String();
  out.kind = resources_[gvr].kind + "List";
  out.resource_version = std::to_string(rv_);
  for (const auto& [_, o] : resources_[gvr].objects) {
    if (!ns.empty() && o.GetNamespace() != ns) continue;
    if (!sel->Matches(o.GetLabels())) continue;
    out.items.push_back(o);
  }
  return out;
}

Result<std::string> FakeClient::ListPages(const Context& ctx, const kube::GroupVersionResource& gvr,
                                          const std::string& ns, const kube::ListOptions& opts,
                                          const kube::PageFunc& page) {
  auto list = List(ctx, gvr, ns, opts);
  if (!list.ok()) return list.status();
  if (auto s = page(*list); !s.ok()) return s;
  return list->resource_version;
}

Result<std::unique_ptr<kube::WatchStream>> FakeClient::Watch(const Context&,
                                                             const kube::GroupVersionResource& gvr,
                                                             const std::string& ns,
                                                             const kube::ListOptions& opts) {
  auto sel = kube::LabelSelector::Parse(opts.label_selector);
  if (!sel.ok()) return kube::NewAPIError(400, "BadRequest", sel.status().message());
  std::lock_guard<std::mutex> l(mu_);
  if (auto s = Check("watch", gvr); !s.ok()) return s;
  int64_t from = opts.resource_version.empty() ? rv_ : std::stoll(opts.resource_version);
  return std::unique_ptr<kube::WatchStream>(
      std::make_unique<Stream>(this, gvr, ns, from, std::move(*sel)));
}

Result<kube::Unstructured> FakeClient::Write(const std::string& verb,
                                             const kube::GroupVersionResource& gvr,
                                             const std::string& ns, kube::Unstructured obj,
                                             bool status) {
  std::lock_guard<std::mutex> l(mu_);
  if (auto s = Check(verb, gvr); !s.ok()) return s;
  auto& r = resources_[gvr];
  if (r.namespaced) (void)obj.SetNamespace(ns);
  std::string key = kube::NamespacedKey(r.namespaced ? ns : "", obj.GetName());
  writes_.push_back(verb + (status ? "/status " : " ") + gvr.resource + " " + key);
  auto it = r.objects.find(key);
  obj.SetAPIVersion(gvr.GetGroupVersion().String());
  obj.SetKind(r.kind);
  if (verb == "create") {
    if (it != r.objects.end()) {
      return kube::NewAPIError(
          409, "AlreadyExists",
          gvr.GetGroupResource().String() + " \"" + obj.GetName() + "\" already exists");
    }
    obj.SetUID("uid-" + std::to_string(++uid_)).IgnoreError();  // an Unstructured takes any
    obj.SetNested({"metadata", "generation"}, 1);
    obj.SetNested({"metadata", "creationTimestamp"}, "2026-01-01T00:00:00Z");
  } else {
    if (it == r.objects.end()) return NotFound(gvr, obj.GetName());
    const auto& cur = it->second;
    if (!obj.GetResourceVersion().empty() && obj.GetResourceVersion() != cur.GetResourceVersion()) {
      return kube::NewAPIError(409, "Conflict",
                               "Operation cannot be fulfilled on " +
                                   gvr.GetGroupResource().String() + " \"" + obj.GetName() +
                                   "\": the object has been modified; please apply your changes "
                                   "to the latest version and try again");
    }
    kube::Json merged = obj.content();
    if (status) {
      // Only the status changes through the subresource.
      merged = cur.content();
      if (obj.content().contains("status")) merged["status"] = obj.content()["status"];
    } else if (cur.content().contains("status")) {
      merged["status"] = cur.content()["status"];
    } else {
      merged.erase("status");
    }
    merged["metadata"]["uid"] = cur.GetUID();
    merged["metadata"]["creationTimestamp"] = cur.GetCreationTimestamp();
    int64_t gen = cur.GetGeneration();
    if (!status &&
        merged.value("spec", kube::Json()) != cur.content().value("spec", kube::Json())) {
      ++gen;
    }
    merged["metadata"]["generation"] = gen;
    obj = kube::Unstructured(merged);
  }
  obj.SetResourceVersion(std::to_string(++rv_)).IgnoreError();  // an Unstructured takes any
  r.objects[key] = obj;
  EmitLocked(gvr, verb == "create" ? kube::kWatchAdded : kube::kWatchModified, obj);
  return obj;
}

Result<kube::Unstructured> FakeClient::Create(const Context&, const kube::GroupVersionResource& gvr,
                                              const std::string& ns, const kube::Unstructured& obj,
                                              const kube::CreateOptions&) {
  return Write("create", gvr, ns, obj, false);
}

Result<kube::Unstructured> FakeClient::Update(const Context&, const kube::GroupVersionResource& gvr,
                                              const std::string& ns, const kube::Unstructured& obj,
                                              const kube::UpdateOptions&) {
  return Write("update", gvr, ns, obj, false);
}

Result<kube::Unstructured> FakeClient::UpdateStatus(const Context&,
                                                    const kube::GroupVersionResource& gvr,
                                                    const std::string& ns,
                                                    const kube::Unstructured& obj,
                                                    const kube::UpdateOptions&) {
  return Write("update", gvr, ns, obj, true);
}

Result<kube::Unstructured> FakeClient::Patch(const Context& ctx,
                                             const kube::GroupVersionResource& gvr,
                                             const std::string& ns, const std::string& name,
                                             kube::PatchType type, std::string_view data,
                                             const kube::PatchOptions&,
                                             const std::string& subresource) {
  if (type != kube::PatchType::kMerge) {
    return kube::NewAPIError(415, "UnsupportedMediaType", "the fake serves merge patches only");
  }
  auto cur = Get(ctx, gvr, ns, name);
  if (!cur.ok()) return cur.status();
  kube::Json patch = kube::Json::parse(data, nullptr, false);
  if (patch.is_discarded()) return kube::NewAPIError(400, "BadRequest", "invalid patch");
  kube::Unstructured obj(kube::ApplyMergePatch(cur->content(), patch));
  obj.SetResourceVersion("").IgnoreError();  // an Unstructured takes any
  return Write("patch", gvr, ns, obj, subresource == "status");
}

Status FakeClient::Delete(const Context&, const kube::GroupVersionResource& gvr,
                          const std::string& ns, const std::string& name,
                          const kube::DeleteOptions& opts) {
  std::lock_guard<std::mutex> l(mu_);
  delete_options_.push_back(opts);
  if (auto s = Check("delete", gvr); !s.ok()) return s;
  auto& objs = resources_[gvr].objects;
  std::string key = kube::NamespacedKey(resources_[gvr].namespaced ? ns : "", name);
  writes_.push_back("delete " + gvr.resource + " " + key);
  auto it = objs.find(key);
  if (it == objs.end()) return NotFound(gvr, name);
  kube::Unstructured obj = it->second;
  objs.erase(it);
  obj.SetResourceVersion(std::to_string(++rv_)).IgnoreError();  // an Unstructured takes any
  EmitLocked(gvr, kube::kWatchDeleted, obj);
  return Status();
}

Status FakeClient::DeleteCollection(const Context& ctx, const kube::GroupVersionResource& gvr,
                                    const std::string& ns, const kube::DeleteOptions& opts,
                                    const kube::ListOptions& list_opts) {
  auto list = List(ctx, gvr, ns, list_opts);
  if (!list.ok()) return list.status();
  for (const auto& o : list->items) {
    if (auto s = Delete(ctx, gvr, o.GetNamespace(), o.GetName(), opts); !s.ok()) return s;
  }
  return Status();
}

Result<kube::Unstructured> FakeClient::CreateSubresource(
    const Context&, const kube::GroupVersionResource&, const std::string&, const std::string&,
    const std::string&, const kube::Unstructured& body, const kube::CreateOptions&) {
  return body;
}

Result<std::string> FakeClient::GetRaw(const Context&, const std::string& path) {
  std::function<Result<std::string>(const std::string&)> raw;
  {
    std::lock_guard<std::mutex> l(mu_);
    raw = raw_;
  }
  if (raw) return raw(path);
  return kube::NewAPIError(404, "NotFound", "the fake serves no raw path " + path);
}

void FakeClient::ServeRaw(std::function<Result<std::string>(const std::string& path)> f) {
  std::lock_guard<std::mutex> l(mu_);
  raw_ = std::move(f);
}

Result<kube::RawResponse> FakeClient::GetRawAccept(const Context& ctx, const std::string& path,
                                                   const std::string& accept) {
  std::function<Result<kube::RawResponse>(const std::string&, const std::string&)> raw;
  {
    std::lock_guard<std::mutex> l(mu_);
    raw = raw_accept_;
  }
  if (raw) return raw(path, accept);
  return kube::Client::GetRawAccept(ctx, path, accept);
}

void FakeClient::ServeRawAccept(
    std::function<Result<kube::RawResponse>(const std::string& path, const std::string& accept)>
        f) {
  std::lock_guard<std::mutex> l(mu_);
  raw_accept_ = std::move(f);
}

std::vector<kube::DeleteOptions> FakeClient::delete_options() const {
  std::lock_guard<std::mutex> l(mu_);
  return delete_options_;
}

}  // namespace platform::kube::testing
