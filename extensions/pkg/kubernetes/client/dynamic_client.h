#ifndef EXTENSIONS_PKG_KUBERNETES_CLIENT_DYNAMIC_CLIENT_H_
#define EXTENSIONS_PKG_KUBERNETES_CLIENT_DYNAMIC_CLIENT_H_

// The dynamic client: kinds resolved through the reloading REST mapper;
// Create and Update of objects go through client-side apply with the
// last-applied annotation.

#include <memory>

#include "extensions/pkg/kubernetes/client/object_client.h"
#include "platform/kube/dynamic_rest_mapper.h"
#include "platform/log/kv.h"

namespace extensions::pkg::kubernetes::client {

// The reloading REST mapper of the dynamic client: 3 reloads per lookup of
// an unknown kind; the first snapshot is read now, bounded by `ctx`.
platform::Result<std::shared_ptr<platform::kube::DynamicRESTMapper>> NewDynamicRESTMapper(
    const platform::Context& ctx, std::shared_ptr<platform::kube::Client> client,
    platform::log_::KVLogger log);

class DynamicClient : public ObjectClient, public std::enable_shared_from_this<DynamicClient> {
 public:
  // Reads discovery once for the REST mapper, bounded by `ctx`.
  static platform::Result<std::shared_ptr<DynamicClient>> New(
      const platform::Context& ctx, const platform::kube::ClientConfig& config,
      platform::log_::KVLogger log);
  // Over existing parts (tests, shared transports).
  DynamicClient(std::shared_ptr<ObjectClient> default_client,
                std::shared_ptr<platform::kube::Client> dynamic_interface,
                std::shared_ptr<platform::kube::DynamicRESTMapper> mapper,
                platform::log_::KVLogger log);

  platform::Status Get(const platform::Context& ctx, const platform::kube::ObjectKey& key,
                       platform::kube::Unstructured& obj) override;
  platform::Status List(const platform::Context& ctx, const platform::kube::GroupVersionKind& gvk,
                        const std::string& ns, platform::kube::UnstructuredList& list,
                        const platform::kube::ListOptions& opts = {}) override;
  // Client-side create; the options are not used.
  platform::Status Create(const platform::Context& ctx, platform::kube::Unstructured& obj,
                          const platform::kube::CreateOptions& opts = {}) override;
  // Client-side apply; the options are not used. Never creates.
  platform::Status Update(const platform::Context& ctx, platform::kube::Unstructured& obj,
                          const platform::kube::UpdateOptions& opts = {}) override;
  platform::Status Patch(const platform::Context& ctx, platform::kube::Unstructured& obj,
                         platform::kube::PatchType type, std::string_view data,
                         const platform::kube::PatchOptions& opts = {}) override;
  platform::Status Delete(const platform::Context& ctx, const platform::kube::Unstructured& obj,
                          const platform::kube::DeleteOptions& opts = {}) override;
  platform::Status DeleteAllOf(const platform::Context& ctx,
                               const platform::kube::GroupVersionKind& gvk, const std::string& ns,
                               const platform::kube::DeleteOptions& opts,
                               const platform::kube::ListOptions& list_opts) override;
  platform::Status CreateSubResource(const platform::Context& ctx,
                                     const platform::kube::Unstructured& obj,
                                     const std::string& subresource,
                                     platform::kube::Unstructured& body,
                                     const platform::kube::CreateOptions& opts = {}) override;
  std::shared_ptr<StatusWriter> Status() override;
  std::shared_ptr<platform::kube::RESTMapper> RESTMapper() override { return mapper_; }
  platform::Result<platform::kube::GroupVersionKind> GroupVersionKindFor(
      const platform::kube::Unstructured& obj) override;
  // True when metadata.namespace is not empty.
  platform::Result<bool> IsObjectNamespaced(const platform::Context& ctx,
                                            const platform::kube::Unstructured& obj) override;

  // The resource of the object's kind, and the namespace to use with it.
  struct ResourceInterface {
    platform::kube::GroupVersionResource gvr;
    std::string ns;
  };
  platform::Result<ResourceInterface> GetResourceInterface(const platform::Context& ctx,
                                                           const platform::kube::Unstructured& obj);

  const std::shared_ptr<platform::kube::Client>& dynamic_interface() const {
    return dynamic_interface_;
  }
  const std::shared_ptr<platform::kube::DynamicRESTMapper>& mapper() const { return mapper_; }
  const platform::log_::KVLogger& log() const { return log_; }

 private:
  platform::Status Apply(const platform::Context& ctx, platform::kube::Unstructured* obj);

  std::shared_ptr<ObjectClient> default_client_;
  std::shared_ptr<platform::kube::Client> dynamic_interface_;
  std::shared_ptr<platform::kube::DynamicRESTMapper> mapper_;
  platform::log_::KVLogger log_;
};

}  // namespace extensions::pkg::kubernetes::client

#endif  // EXTENSIONS_PKG_KUBERNETES_CLIENT_DYNAMIC_CLIENT_H_
