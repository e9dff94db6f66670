#include "agent/pkg/intent-agent/common/token_secret_guard.h"

#include <optional>

#include "platform/kube/errors.h"

namespace agent::pkg::intent_agent::common {

using platform::Result;
using platform::Status;
using platform::kube::Json;
using platform::kube::Unstructured;

bool IsServiceAccountTokenSecret(const Unstructured& obj) {
  const auto gvk = obj.GetObjectKind();
  if (!gvk.group.empty() || gvk.kind != "Secret") return false;
  return obj.NestedString({"type"}).value_or("") == kServiceAccountTokenSecretType;
}

TokenSecretGuard::TokenSecretGuard(std::shared_ptr<platform::kube::Client> api,
                                   std::shared_ptr<platform::Clock> clock)
    : api_(std::move(api)), clock_(std::move(clock)) {}

Result<bool> TokenSecretGuard::Review(const platform::Context& ctx, const std::string& ns) {
  if (!api_) return Status::Error("no client set for access reviews");
  Unstructured review(Json{{"apiVersion", "authorization.k8s.io/v1"},
                           {"kind", "SelfSubjectAccessReview"},
                           {"spec",
                            {{"resourceAttributes",
                              {{"namespace", ns},
                               {"verb", "create"},
                               {"group", ""},
                               {"resource", "serviceaccounts"},
                               {"subresource", "token"}}}}}});
  auto answer =
      api_->Create(ctx, {"authorization.k8s.io", "v1", "selfsubjectaccessreviews"}, "", review);
  if (!answer.ok()) {
    return Status::Wrap("reviewing the right to request service-account tokens: ", answer.status());
  }
  const Json& content = answer->content();
  auto status = content.find("status");
  if (status == content.end() || !status->is_object()) return false;
  auto allowed = status->find("allowed");
  return allowed != status->end() && allowed->is_boolean() && allowed->get<bool>();
}

Status TokenSecretGuard::MayWriteTokenSecret(const platform::Context& ctx, const std::string& ns,
                                             const std::string& name) {
  std::optional<bool> allowed;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = answers_.find(ns); it != answers_.end() && clock_->Now() < it->second.until) {
      allowed = it->second.allowed;
    }
  }
  if (!allowed) {
    auto got = Review(ctx, ns);
    if (!got.ok()) return got.status();
    allowed = *got;
    std::lock_guard<std::mutex> l(mu_);
    const auto now = clock_->Now();
    if (answers_.size() >= kMaxAnswers) {
      std::erase_if(answers_, [now](const auto& a) { return a.second.until <= now; });
      if (answers_.size() >= kMaxAnswers) answers_.clear();
    }
    answers_[ns] = {*allowed, now + kAnswerLifetime};
  }
  if (*allowed) return Status();
  const std::string message =
      "secrets \"" + name + "\" is forbidden: a Secret of type \"" +
      kServiceAccountTokenSecretType +
      "\" is written only where the agent may itself create serviceaccounts/token (the "
      "corvane-agent-remote-actions binding grants it), and it may not in namespace \"" +
      ns + "\"";
  return platform::kube::NewAPIError(403, "Forbidden", message, "", "secrets", name);
}

}  // namespace agent::pkg::intent_agent::common
