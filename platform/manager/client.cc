#include "platform/manager/client.h"

#include "platform/manager/convert.h"

namespace platform::manager {

Client::Client(std::shared_ptr<kube::Client> api, std::shared_ptr<kube::RESTMapper> mapper,
               std::shared_ptr<Scheme> scheme, std::shared_ptr<Reader> reader)
    : api_(std::move(api)),
      mapper_(std::move(mapper)),
      scheme_(std::move(scheme)),
      reader_(std::move(reader)) {}

Result<Client::Target> Client::Resolve(const Context& ctx, const kube::Object& obj) {
  auto gvk = scheme_->ObjectKind(obj);
  if (!gvk.ok()) return gvk.status();
  auto mapping = kube::MappingFor(ctx, *mapper_, *gvk);
  if (!mapping.ok()) return mapping.status();
  auto j = ToJSON(obj, scheme_.get());
  if (!j.ok()) return j.status();
  Target t{*mapping, mapping->Namespaced() ? obj.GetNamespace() : "", kube::Unstructured(*j)};
  t.body.SetGroupVersionKind(*gvk);
  return t;
}

Status Client::Get(const Context& ctx, const kube::ObjectKey& key, kube::Object* out) {
  if (reader_) return reader_->Get(ctx, key, out);
  auto gvk = scheme_->ObjectKind(*out);
  if (!gvk.ok()) return gvk.status();
  auto mapping = kube::MappingFor(ctx, *mapper_, *gvk);
  if (!mapping.ok()) return mapping.status();
  auto got =
      api_->Get(ctx, mapping->resource, mapping->Namespaced() ? key.namespace_ : "", key.name);
  if (!got.ok()) return got.status();
  return FromJSON(got->content(), out);
}

Result<std::vector<kube::Unstructured>> Client::List(const Context& ctx,
                                                     const kube::GroupVersionKind& gvk,
                                                     const ListOptions& opts) {
  if (reader_) return reader_->List(ctx, gvk, opts);
  auto mapping = kube::MappingFor(ctx, *mapper_, gvk);
  if (!mapping.ok()) return mapping.status();
  kube::ListOptions lo;
  lo.label_selector = opts.label_selector;
  lo.field_selector = opts.field_selector;
  lo.limit = 500;
  std::vector<kube::Unstructured> out;
  auto rv = api_->ListPages(ctx, mapping->resource, mapping->Namespaced() ? opts.namespace_ : "",
                            lo, [&](kube::UnstructuredList& page) {
                              for (auto& item : page.items) {
                                if (item.GetKind().empty()) item.SetGroupVersionKind(gvk);
                                out.push_back(std::move(item));
                              }
                              return Status();
                            });
  if (!rv.ok()) return rv.status();
  return out;
}

Status Client::Create(const Context& ctx, kube::Object* obj) {
  auto t = Resolve(ctx, *obj);
  if (!t.ok()) return t.status();
  auto got = api_->Create(ctx, t->mapping.resource, t->ns, t->body);
  if (!got.ok()) return got.status();
  return FromJSON(got->content(), obj);
}

Status Client::Update(const Context& ctx, kube::Object* obj) {
  auto t = Resolve(ctx, *obj);
  if (!t.ok()) return t.status();
  auto got = api_->Update(ctx, t->mapping.resource, t->ns, t->body);
  if (!got.ok()) return got.status();
  return FromJSON(got->content(), obj);
}

Status Client::Patch(const Context& ctx, kube::Object* obj, kube::PatchType type,
                     std::string_view patch) {
  auto t = Resolve(ctx, *obj);
  if (!t.ok()) return t.status();
  auto got = api_->Patch(ctx, t->mapping.resource, t->ns, obj->GetName(), type, patch);
  if (!got.ok()) return got.status();
  return FromJSON(got->content(), obj);
}

Status Client::Delete(const Context& ctx, const kube::Object& obj,
                      const kube::DeleteOptions& opts) {
  auto t = Resolve(ctx, obj);
  if (!t.ok()) return t.status();
  return api_->Delete(ctx, t->mapping.resource, t->ns, obj.GetName(), opts);
}

Status Client::StatusClientImpl::Update(const Context& ctx, kube::Object* obj) {
  auto t = c_->Resolve(ctx, *obj);
  if (!t.ok()) return t.status();
  auto got = c_->api_->UpdateStatus(ctx, t->mapping.resource, t->ns, t->body);
  if (!got.ok()) return got.status();
  return FromJSON(got->content(), obj);
}

Status Client::StatusClientImpl::Patch(const Context& ctx, kube::Object* obj, kube::PatchType type,
                                       std::string_view patch) {
  auto t = c_->Resolve(ctx, *obj);
  if (!t.ok()) return t.status();
  auto got =
      c_->api_->Patch(ctx, t->mapping.resource, t->ns, obj->GetName(), type, patch, {}, "status");
  if (!got.ok()) return got.status();
  return FromJSON(got->content(), obj);
}

}  // namespace platform::manager
