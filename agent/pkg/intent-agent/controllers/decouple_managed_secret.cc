#include "agent/pkg/intent-agent/controllers/decouple_managed_secret.h"

#include <memory>

#include "agent/pkg/intent-agent/common/keys.h"
#include "platform/kube/client.h"

namespace agent::pkg::intent_agent::controllers {

using platform::Status;

namespace {

// Secrets per page of the listing.
constexpr int64_t kPageSize = 500;

}  // namespace

Status DecoupleManagedSecret(const platform::Context& ctx, DetachConfigReconciler& r,
                             const intents::pkg::apis::intents::v1alpha1::DetachConfig&) {
  const std::string label = common::CrdTypeLabel();
  const std::shared_ptr<platform::kube::Client>& api = r.client().api();
  if (!api) return Status::Error("failed to list qalm-managed secrets: no API client");
  platform::kube::ListOptions opts;
  opts.label_selector = label + "=" + common::kManagedSecretCrdType;
  opts.limit = kPageSize;
  // From the API server rather than the cache, which may not show yet a
  // Secret written just before the detach lock was set: a detach that
  // succeeds is never run again, and a Secret it missed would keep its
  // markers.
  Status failed;
  auto listed = api->ListPages(
      ctx, {"", "v1", "secrets"}, "", opts, [&](platform::kube::UnstructuredList& page) -> Status {
        for (auto& secret : page.items) {
          secret.SetGroupVersionKind({"", "v1", "Secret"});
          auto annotations = secret.GetAnnotations();
          annotations.erase(common::kIntentIDAnnotation);
          annotations.erase(common::kClusterUIDAnnotation);
          auto labels = secret.GetLabels();
          labels.erase(label);
          // An Unstructured takes any metadata.
          secret.SetAnnotations(annotations).IgnoreError();
          secret.SetLabels(labels).IgnoreError();
          if (Status s = r.client().Update(ctx, &secret); !s.ok()) {
            failed = Status::Wrap(
                "failed to remove annotations/labels from a managed secret, namespace=" +
                    secret.GetNamespace() + ", name=" + secret.GetName() + ": ",
                s);
            return failed;
          }
          r.log().Info("decoupled secret", "namespace", secret.GetNamespace(), "name",
                       secret.GetName());
        }
        return Status();
      });
  if (!failed.ok()) return failed;
  if (!listed.ok()) return Status::Wrap("failed to list qalm-managed secrets: ", listed.status());
  return {};
}

}  // namespace agent::pkg::intent_agent::controllers
