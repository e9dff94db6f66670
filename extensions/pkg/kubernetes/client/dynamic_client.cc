/*
 * Writes Kubernetes objects of arbitrary kinds to the API server, finding the resource and
 * namespace for each through one shared REST mapper. Create annotates the object and posts it;
 * Update goes through Apply, which builds the desired configuration, reads the live object with a
 * DynamicHelper and has a Patcher send the change. Reads, raw patches and deletes pass straight to
 * a default client built over the same mapper. The status writer and the helper both call back
 * into GetResourceInterface, so they share one rule for namespaces. After a successful Create or
 * Update, the caller's object holds the server's answer.
 */
#include "extensions/pkg/kubernetes/client/dynamic_client.h"

#include "extensions/pkg/kubernetes/client/apply_annotations.h"
#include "extensions/pkg/kubernetes/client/dynamic_helper.h"

namespace extensions::pkg::kubernetes::client {

using platform::Context;
using platform::Result;
using platform::kube::Unstructured;
namespace kube = platform::kube;

namespace {

// Splits status writes between two routes: Update goes to the status endpoint through the dynamic
// interface, while Patch is passed to the default client's own writer. Holding the client by
// shared pointer lets a writer stay usable after the caller has dropped its own reference to the
// client.
class DynamicStatusWriter : public StatusWriter {
 public:
  // The logger is derived from the member c_, not from the parameter, which has been moved from by
  // then. This relies on c_ being declared before log_, because members are initialized in
  // declaration order.
  DynamicStatusWriter(std::shared_ptr<DynamicClient> c, std::shared_ptr<StatusWriter> inner)
      : c_(std::move(c)),
        inner_(std::move(inner)),
        log_(c_->log().WithValues("operation", "StatusUpdate")) {}

  platform::Status Create(const Context& ctx, Unstructured& obj, const Unstructured&,
                          const kube::CreateOptions&) override {
    // The caller's options are dropped here, and the object takes the same path as an ordinary
    // create, including the last-applied annotation.
    return c_->Create(ctx, obj);
  }
  platform::Status Patch(const Context& ctx, Unstructured& obj, kube::PatchType type,
                         std::string_view data, const kube::PatchOptions& opts) override {
    return inner_->Patch(ctx, obj, type, data, opts);
  }
  platform::Status Update(const Context& ctx, Unstructured& obj,
                          const kube::UpdateOptions&) override {
    // The kind is resolved on each call, so a mapper reload between two updates is picked up by
    // the second.
    auto ri = c_->GetResourceInterface(ctx, obj);
    if (!ri.ok()) {
      return platform::Status::Wrap("get resource interface for " + obj.GetName() + ": ",
                                    ri.status());
    }
    auto r = c_->dynamic_interface()->UpdateStatus(ctx, ri->gvr, ri->ns, obj, {});
    if (!r.ok()) {
      return platform::Status::Wrap("update resource interface for " + obj.GetName() + ": ",
                                    r.status());
    }
    // The object is replaced only after the server has accepted the update, so on either error
    // above the caller still has what it passed in.
    obj = std::move(*r);
    return platform::Status();
  }

 private:
  std::shared_ptr<DynamicClient> c_;
  std::shared_ptr<StatusWriter> inner_;
  platform::log_::KVLogger log_;
};

}  // namespace

// Builds the mapper class from platform::kube, which is a different type from the
// DynamicRESTMapper declared in this namespace. A failed first read of discovery reaches the
// caller as the error of this call.
Result<std::shared_ptr<kube::DynamicRESTMapper>> NewDynamicRESTMapper(
    const Context& ctx, std::shared_ptr<kube::Client> client, platform::log_::KVLogger log) {
  kube::DynamicRESTMapperOptions opts;
  opts.max_retries = 3;
  opts.log = std::move(log);
  return kube::DynamicRESTMapper::New(ctx, std::move(client), std::move(opts));
}

DynamicClient::DynamicClient(std::shared_ptr<ObjectClient> default_client,
                             std::shared_ptr<kube::Client> dynamic_interface,
                             std::shared_ptr<kube::DynamicRESTMapper> mapper,
                             platform::log_::KVLogger log)
    : default_client_(std::move(default_client)),
      dynamic_interface_(std::move(dynamic_interface)),
      mapper_(std::move(mapper)),
      log_(std::move(log)) {}

// Makes three separate clients from one configuration: one for the mapper's discovery, one for the
// dynamic interface and one under the default client. The first failure ends construction, so a
// DynamicClient is never returned with a part missing.
Result<std::shared_ptr<DynamicClient>> DynamicClient::New(const Context& ctx,
                                                          const kube::ClientConfig& config,
                                                          platform::log_::KVLogger log) {
  auto raw = kube::NewClient(config);
  if (!raw.ok()) return platform::Status::Wrap("create new dynamic rest mapper: ", raw.status());
  // The logger is copied here because it is still needed below, where the final use moves it.
  auto mapper = NewDynamicRESTMapper(ctx, *raw, log);
  if (!mapper.ok())
    return platform::Status::Wrap("create new dynamic rest mapper: ", mapper.status());
  auto dyn = kube::NewClient(config);
  if (!dyn.ok()) return platform::Status::Wrap("create new dynamic interface: ", dyn.status());
  auto plain_raw = kube::NewClient(config);
  if (!plain_raw.ok()) return platform::Status::Wrap("create default client: ", plain_raw.status());
  // Both clients share this mapper, so a kind learned through a reload by one is known to the
  // other as well.
  auto def = NewPlainClient(*plain_raw, *mapper);
  return std::make_shared<DynamicClient>(def, *dyn, *mapper, std::move(log));
}

// Turns an object's kind into the resource to call. Only the kind and the namespace are read,
// which is why DynamicHelper can pass in an otherwise empty object.
Result<DynamicClient::ResourceInterface> DynamicClient::GetResourceInterface(
    const Context& ctx, const Unstructured& obj) {
  auto m = kube::MappingFor(ctx, *mapper_, obj.GetObjectKind());
  if (!m.ok()) return platform::Status::Wrap("get rest mapping: ", m.status());
  ResourceInterface ri{m->resource, ""};
  // The scope of the kind decides, not the object. A namespaced kind with namespace "shop" yields
  // "shop", while a cluster-scoped kind yields an empty namespace even if its metadata carries
  // "shop". Without this check, such a stray namespace would end up in the request.
  if (m->scope == kube::kRESTScopeNamespace) ri.ns = obj.GetNamespace();
  return ri;
}

platform::Status DynamicClient::Get(const Context& ctx, const kube::ObjectKey& key,
                                    Unstructured& obj) {
  return default_client_->Get(ctx, key, obj);
}
platform::Status DynamicClient::List(const Context& ctx, const kube::GroupVersionKind& gvk,
                                     const std::string& ns, kube::UnstructuredList& list,
                                     const kube::ListOptions& opts) {
  return default_client_->List(ctx, gvk, ns, list, opts);
}
// The caller's patch is sent as given, without the Apply steps, so this path does not compute a
// new last-applied configuration.
platform::Status DynamicClient::Patch(const Context& ctx, Unstructured& obj, kube::PatchType type,
                                      std::string_view data, const kube::PatchOptions& opts) {
  return default_client_->Patch(ctx, obj, type, data, opts);
}
platform::Status DynamicClient::Delete(const Context& ctx, const Unstructured& obj,
                                       const kube::DeleteOptions& opts) {
  return default_client_->Delete(ctx, obj, opts);
}
platform::Status DynamicClient::DeleteAllOf(const Context& ctx, const kube::GroupVersionKind& gvk,
                                            const std::string& ns, const kube::DeleteOptions& opts,
                                            const kube::ListOptions& lo) {
  return default_client_->DeleteAllOf(ctx, gvk, ns, opts, lo);
}
platform::Status DynamicClient::CreateSubResource(const Context& ctx, const Unstructured& obj,
                                                  const std::string& sub, Unstructured& body,
                                                  const kube::CreateOptions& opts) {
  return default_client_->CreateSubResource(ctx, obj, sub, body, opts);
}

// shared_from_this needs the client to be owned by a shared_ptr already, as it is when it comes
// from New. On a client built on the stack it throws std::bad_weak_ptr.
std::shared_ptr<StatusWriter> DynamicClient::Status() {
  return std::make_shared<DynamicStatusWriter>(shared_from_this(), default_client_->Status());
}

// Answers from the object alone, with no mapper lookup, so a kind the server does not know is
// returned without an error.
Result<kube::GroupVersionKind> DynamicClient::GroupVersionKindFor(const Unstructured& obj) {
  return obj.GetObjectKind();
}

// Looks at the object's own metadata and does not ask the mapper, unlike GetResourceInterface,
// which goes by the scope of the kind.
Result<bool> DynamicClient::IsObjectNamespaced(const Context&, const Unstructured& obj) {
  return !obj.GetNamespace().empty();
}

platform::Status DynamicClient::Create(const Context& ctx, Unstructured& obj,
                                       const kube::CreateOptions&) {
  // The annotation has to be in place before the request so that it is stored with the new object.
  // A later Update can then tell which fields were set here and have since been dropped.
  if (platform::Status s = CreateApplyAnnotation(obj); !s.ok()) {
    return platform::Status::Wrap("annotating resource in create: ", s);
  }
  auto ri = GetResourceInterface(ctx, obj);
  if (!ri.ok()) return platform::Status::Wrap("mapping resource to rest client: ", ri.status());
  auto r = dynamic_interface_->Create(ctx, ri->gvr, ri->ns, obj, {});
  if (!r.ok()) {
    return platform::Status::Wrap("creating resource interface with dynamic client: ", r.status());
  }
  obj = std::move(*r);
  return platform::Status();
}

// The object must already exist: Apply reads the live state first, and a failed read ends the call
// before anything is patched.
platform::Status DynamicClient::Update(const Context& ctx, Unstructured& obj,
                                       const kube::UpdateOptions&) {
  platform::Status s = Apply(ctx, &obj);
  if (!s.ok()) return platform::Status::Wrap("updating resource with dynamic client: ", s);
  return s;
}

// Brings the live object to the state described by obj with a patch computed on the client side.
// The order is mapping, desired configuration, live read, patch; each step feeds the Patcher, and
// an error in one stops those after it.
platform::Status DynamicClient::Apply(const Context& ctx, Unstructured* obj) {
  if (obj == nullptr) return platform::Status::Error("cannot apply nil object");
  kube::GroupVersionKind gvk = obj->GetObjectKind();
  auto mapping = kube::MappingFor(ctx, *mapper_, gvk);
  if (!mapping.ok()) {
    return platform::Status::Wrap("getting rest mapping for " + gvk.GetGroupKind().String() + ": ",
                                  mapping.status());
  }
  Patcher p;
  p.force = true;
  p.cascade = true;
  p.server_dry_run = false;
  p.grace_period = -1;
  p.retries = 3;
  p.timeout = std::chrono::seconds(5);
  p.mapping = *mapping;
  // The helper keeps a bare pointer to this client. That holds here because the helper belongs to
  // the local Patcher and is used within this call.
  p.helper = std::make_shared<DynamicHelper>(this, gvk);
  p.dynamic_client = dynamic_interface_;
  p.back_off = platform::RealClock();
  // Produced before the live read, so an object that cannot be encoded fails without fetching the
  // current state.
  auto modified = GetModifiedConfiguration(*obj, true);
  if (!modified.ok()) {
    return platform::Status::Wrap("annotating resource in apply: ", modified.status());
  }
  // The namespace can be passed unconditionally, because the helper resolves the scope itself and
  // drops it for cluster-scoped kinds.
  auto live = p.helper->Get(ctx, obj->GetNamespace(), obj->GetName(), false);
  if (!live.ok()) return platform::Status::Wrap("getting current state: ", live.status());
  PatchOutcome out = p.Patch(ctx, *live, *modified, "-", obj->GetNamespace(), obj->GetName());
  if (!out.error.ok()) return platform::Status::Wrap("patching resource: ", out.error);
  // Success without an object is treated as an error, since the next line would otherwise
  // dereference an empty value.
  if (!out.object) return platform::Status::Error("converting to unstructured map: no object");
  // The desired state in obj gives way to the patched result, so the caller sees values filled in
  // by the server.
  obj->SetContent(std::move(out.object->content()));
  return platform::Status();
}

Result<Unstructured> DynamicHelper::Get(const Context& ctx, const std::string& ns,
                                        const std::string& name, bool) {
  // A stub with just the kind and namespace is enough for GetResourceInterface to find the
  // resource; the name goes directly into the request. The last parameter is ignored.
  Unstructured u;
  u.SetGroupVersionKind(gvk_);
  if (!ns.empty()) (void)u.SetNamespace(ns);
  auto ri = c_->GetResourceInterface(ctx, u);
  if (!ri.ok()) return platform::Status::Wrap("getting dynamic interface in get: ", ri.status());
  auto r = c_->dynamic_interface()->Get(ctx, ri->gvr, ri->ns, name);
  if (!r.ok()) return platform::Status::Wrap("getting resource: ", r.status());
  return r;
}

Result<Unstructured> DynamicHelper::Patch(const Context& ctx, const std::string& ns,
                                          const std::string& name, kube::PatchType type,
                                          std::string_view data, const kube::PatchOptions& opts) {
  // Uses the same stub as Get, so both calls of one apply address the same resource and namespace.
  Unstructured u;
  u.SetGroupVersionKind(gvk_);
  if (!ns.empty()) (void)u.SetNamespace(ns);
  auto ri = c_->GetResourceInterface(ctx, u);
  if (!ri.ok()) return platform::Status::Wrap("getting dynamic interface in patch: ", ri.status());
  kube::PatchOptions copy = opts;
  auto r = c_->dynamic_interface()->Patch(ctx, ri->gvr, ri->ns, name, type, data, copy);
  if (!r.ok()) return platform::Status::Wrap("patching resource: ", r.status());
  return r;
}

// Takes kind and namespace from obj rather than from gvk_ or the namespace argument, which is
// ignored along with the flag after it.
Result<Unstructured> DynamicHelper::Create(const Context& ctx, const std::string&, bool,
                                           const Unstructured& obj,
                                           const kube::CreateOptions& opts) {
  auto ri = c_->GetResourceInterface(ctx, obj);
  if (!ri.ok()) return platform::Status::Wrap("getting dynamic interface in create: ", ri.status());
  // Just these three options are carried over; the rest keep their defaults whatever the caller
  // set.
  kube::CreateOptions o;
  o.dry_run = opts.dry_run;
  o.field_manager = opts.field_manager;
  o.field_validation = opts.field_validation;
  auto r = c_->dynamic_interface()->Create(ctx, ri->gvr, ri->ns, obj, o);
  if (!r.ok()) return platform::Status::Wrap("creating resource: ", r.status());
  return r;
}

}  // namespace extensions::pkg::kubernetes::client
