/*
 * Decorates a client: each override passes its arguments on unchanged and returns the wrapped
 * client's result as it came, errors included. The wrapped client is fixed at construction and is
 * the only state. A derived class hooks a call by overriding it, doing its own work, and then
 * reaching the real client through the protected accessor or the base version. Each operation is
 * forwarded on its own, so hooking one does not hook another that does related work.
 */
#ifndef PLATFORM_KUBE_TESTING_FORWARDING_CLIENT_H_
#define PLATFORM_KUBE_TESTING_FORWARDING_CLIENT_H_

// A client that hands every call to another one: tests derive from it and
// override only the calls they hook (to delay, fail or watch them).

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/kube/client.h"

namespace platform::kube::testing {

class ForwardingClient : public Client {
 public:
  // `inner` must not be null: it isn't checked here, and the forwarding calls dereference it.
  explicit ForwardingClient(std::shared_ptr<Client> inner) : inner_(std::move(inner)) {}

  // Reads of an object and of its subresources both come through here, so a hook meant for one of
  // them has to look at `sub`.
  Result<Unstructured> Get(const Context& ctx, const GroupVersionResource& gvr,
                           const std::string& ns, const std::string& name, const GetOptions& o,
                           const std::string& sub) override {
    return inner_->Get(ctx, gvr, ns, name, o, sub);
  }
  Result<UnstructuredList> List(const Context& ctx, const GroupVersionResource& gvr,
                                const std::string& ns, const ListOptions& o) override {
    return inner_->List(ctx, gvr, ns, o);
  }
  // Goes straight to the wrapped client's ListPages, not through this object's List, so a test
  // that overrides List alone does not see paged lists. To watch or fail single pages, override
  // this and pass on a wrapped `page`.
  Result<std::string> ListPages(const Context& ctx, const GroupVersionResource& gvr,
                                const std::string& ns, const ListOptions& o,
                                const PageFunc& page) override {
    return inner_->ListPages(ctx, gvr, ns, o, page);
  }
  Result<std::unique_ptr<WatchStream>> Watch(const Context& ctx, const GroupVersionResource& gvr,
                                             const std::string& ns, const ListOptions& o) override {
    return inner_->Watch(ctx, gvr, ns, o);
  }
  // Forwarded apart from Watch: a test that must catch watches opened either way overrides both.
  Result<std::unique_ptr<WatchStream>> StartWatch(const Context& ctx,
                                                  const GroupVersionResource& gvr,
                                                  const std::string& ns,
                                                  const ListOptions& o) override {
    return inner_->StartWatch(ctx, gvr, ns, o);
  }
  Result<Unstructured> Create(const Context& ctx, const GroupVersionResource& gvr,
                              const std::string& ns, const Unstructured& obj,
                              const CreateOptions& o) override {
    return inner_->Create(ctx, gvr, ns, obj, o);
  }
  Result<Unstructured> Update(const Context& ctx, const GroupVersionResource& gvr,
                              const std::string& ns, const Unstructured& obj,
                              const UpdateOptions& o) override {
    return inner_->Update(ctx, gvr, ns, obj, o);
  }
  Result<Unstructured> UpdateStatus(const Context& ctx, const GroupVersionResource& gvr,
                                    const std::string& ns, const Unstructured& obj,
                                    const UpdateOptions& o) override {
    return inner_->UpdateStatus(ctx, gvr, ns, obj, o);
  }
  // `data` is a view whose bytes are not copied here, so a hook that keeps the patch beyond the
  // call must copy it first.
  Result<Unstructured> Patch(const Context& ctx, const GroupVersionResource& gvr,
                             const std::string& ns, const std::string& name, PatchType pt,
                             std::string_view data, const PatchOptions& o,
                             const std::string& sub) override {
    return inner_->Patch(ctx, gvr, ns, name, pt, data, o, sub);
  }
  Status Delete(const Context& ctx, const GroupVersionResource& gvr, const std::string& ns,
                const std::string& name, const DeleteOptions& o) override {
    return inner_->Delete(ctx, gvr, ns, name, o);
  }
  // One call to the wrapped client, so an override of Delete does not run for the objects removed
  // this way.
  Status DeleteCollection(const Context& ctx, const GroupVersionResource& gvr,
                          const std::string& ns, const DeleteOptions& d,
                          const ListOptions& l) override {
    return inner_->DeleteCollection(ctx, gvr, ns, d, l);
  }
  Result<Unstructured> CreateSubresource(const Context& ctx, const GroupVersionResource& gvr,
                                         const std::string& ns, const std::string& name,
                                         const std::string& sub, const Unstructured& body,
                                         const CreateOptions& o) override {
    return inner_->CreateSubresource(ctx, gvr, ns, name, sub, body, o);
  }
  Result<std::string> GetRaw(const Context& ctx, const std::string& path) override {
    return inner_->GetRaw(ctx, path);
  }
  const ClientConfig& config() const override { return inner_->config(); }
  std::shared_ptr<WatchListSupport> watch_list_support() const override {
    return inner_->watch_list_support();
  }

 protected:
  // Returns a reference to the member, so copy the pointer if it must outlive this object.
  const std::shared_ptr<Client>& inner() const { return inner_; }

 private:
  // Shared ownership keeps the wrapped client alive at least as long as this object, while a test
  // may hold its own pointer to it.
  std::shared_ptr<Client> inner_;
};

}  // namespace platform::kube::testing

#endif  // PLATFORM_KUBE_TESTING_FORWARDING_CLIENT_H_
