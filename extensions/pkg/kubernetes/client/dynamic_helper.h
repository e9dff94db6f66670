/*
 * Adapts a DynamicClient to the Helper interface, so that a Patcher can read and write objects
 * through it. The kind is fixed at construction because Get and Patch receive only a namespace and
 * a name, which are not enough to find the resource.
 */
#ifndef EXTENSIONS_PKG_KUBERNETES_CLIENT_DYNAMIC_HELPER_H_
#define EXTENSIONS_PKG_KUBERNETES_CLIENT_DYNAMIC_HELPER_H_

// The apply engine's reads and writes over the dynamic client, for one kind.

#include <memory>

#include "extensions/pkg/kubernetes/client/apply.h"

namespace extensions::pkg::kubernetes::client {

// A forward declaration is enough for the pointer below and avoids including the client's header.
class DynamicClient;

class DynamicHelper : public Helper {
 public:
  DynamicHelper(DynamicClient* c, platform::kube::GroupVersionKind gvk)
      : c_(c), gvk_(std::move(gvk)) {}
  platform::Result<platform::kube::Unstructured> Create(
      const platform::Context& ctx, const std::string& ns, bool modify,
      const platform::kube::Unstructured& obj, const platform::kube::CreateOptions& opts) override;
  platform::Result<platform::kube::Unstructured> Get(const platform::Context& ctx,
                                                     const std::string& ns, const std::string& name,
                                                     bool export_) override;
  platform::Result<platform::kube::Unstructured> Patch(
      const platform::Context& ctx, const std::string& ns, const std::string& name,
      platform::kube::PatchType type, std::string_view data,
      const platform::kube::PatchOptions& opts) override;

 private:
  // Not owned; the client must outlive this helper.
  DynamicClient* c_;
  platform::kube::GroupVersionKind gvk_;
};

}  // namespace extensions::pkg::kubernetes::client

#endif  // EXTENSIONS_PKG_KUBERNETES_CLIENT_DYNAMIC_HELPER_H_
