#include "agent/pkg/intent-agent/controllers/decouple_managed_secret.h"

#include "agent/pkg/intent-agent/common/keys.h"

namespace agent::pkg::intent_agent::controllers {

using platform::Status;

Status DecoupleManagedSecret(const platform::Context& ctx, DetachConfigReconciler& r,
                             const intents::pkg::apis::intents::v1alpha1::DetachConfig&) {
  const std::string label = common::CrdTypeLabel();
  platform::manager::ListOptions opts;
  opts.label_selector = label + "=" + common::kManagedSecretCrdType;
  auto secrets = r.client().List(ctx, {"", "v1", "Secret"}, opts);
  if (!secrets.ok()) return Status::Wrap("failed to list qalm-managed secrets: ", secrets.status());
  for (auto& secret : *secrets) {
    auto annotations = secret.GetAnnotations();
    annotations.erase(common::kIntentIDAnnotation);
    annotations.erase(common::kClusterUIDAnnotation);
    auto labels = secret.GetLabels();
    labels.erase(label);
    // An Unstructured takes any metadata.
    secret.SetAnnotations(annotations).IgnoreError();
    secret.SetLabels(labels).IgnoreError();
    if (Status s = r.client().Update(ctx, &secret); !s.ok()) {
      return Status::Wrap("failed to remove annotations/labels from a managed secret, namespace=" +
                              secret.GetNamespace() + ", name=" + secret.GetName() + ": ",
                          s);
    }
    r.log().Info("decoupled secret", "namespace", secret.GetNamespace(), "name", secret.GetName());
  }
  return {};
}

}  // namespace agent::pkg::intent_agent::controllers
