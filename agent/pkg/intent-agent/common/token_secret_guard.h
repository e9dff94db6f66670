#ifndef AGENT_PKG_INTENT_AGENT_COMMON_TOKEN_SECRET_GUARD_H_
#define AGENT_PKG_INTENT_AGENT_COMMON_TOKEN_SECRET_GUARD_H_

// The rule for Secrets that the cluster fills with service-account tokens:
// the agent writes one (a remote action, a managed secret) only where it may
// itself request tokens (create on serviceaccounts/token), so that leaving
// that right out refuses every way to mint a token, not only the token
// request. The API server answers whether it may (a self access review);
// answers are kept for a short time.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/context/clock.h"
#include "platform/context/context.h"
#include "platform/kube/client.h"
#include "platform/kube/unstructured.h"
#include "platform/status/status.h"

namespace agent::pkg::intent_agent::common {

// The type of Secret that the cluster's token controller fills with a
// token of the service account it names.
inline constexpr char kServiceAccountTokenSecretType[] = "kubernetes.io/service-account-token";

// True when `obj` is a core Secret of that type.
bool IsServiceAccountTokenSecret(const platform::kube::Unstructured& obj);

class TokenSecretGuard {
 public:
  // How long an answer of the API server is kept, per namespace.
  static constexpr std::chrono::seconds kAnswerLifetime{10};
  // At most this many namespaces' answers are kept.
  static constexpr size_t kMaxAnswers = 1024;

  // Asks through `api`, which must carry the agent's own identity.
  explicit TokenSecretGuard(std::shared_ptr<platform::kube::Client> api,
                            std::shared_ptr<platform::Clock> clock = platform::RealClock());

  // OK when the agent may request service-account tokens in `ns`; else a
  // Forbidden API error for the Secret `name` that names the rule. A review
  // that fails is returned (and not kept).
  platform::Status MayWriteTokenSecret(const platform::Context& ctx, const std::string& ns,
                                       const std::string& name);

 private:
  struct Answer {
    bool allowed;
    platform::Clock::time_point until;
  };
  platform::Result<bool> Review(const platform::Context& ctx, const std::string& ns);

  std::shared_ptr<platform::kube::Client> api_;
  std::shared_ptr<platform::Clock> clock_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
};

}  // namespace agent::pkg::intent_agent::common

#endif  // AGENT_PKG_INTENT_AGENT_COMMON_TOKEN_SECRET_GUARD_H_
