#ifndef AGENT_PKG_INTENT_AGENT_CLIENT_SECRET_DECORATOR_H_
#define AGENT_PKG_INTENT_AGENT_CLIENT_SECRET_DECORATOR_H_

// The context decorator of the intent client: every call reads the access
// secret anew through the Kubernetes reader, so a rotated token is used from
// the next call on.

#include <memory>

#include "agent/pkg/intent-agent/client/intent_client.h"
#include "extension-framework/pkg/auth/auth.h"
#include "extension-framework/pkg/kubereader/kubereader.h"

namespace agent::pkg::intent_agent::client {

class SecretContextDecorator : public ContextDecorator {
 public:
  SecretContextDecorator(std::shared_ptr<extension_framework::pkg::kubereader::KubeReader> client,
                         std::shared_ptr<extension_framework::pkg::auth::AuthContext> auth)
      : client_(std::move(client)), auth_(std::move(auth)) {}

  platform::Result<platform::Context> Decorate(const platform::Context& ctx) override {
    return auth_->GetPelagonAuthContext(ctx, *client_);
  }

 private:
  std::shared_ptr<extension_framework::pkg::kubereader::KubeReader> client_;
  std::shared_ptr<extension_framework::pkg::auth::AuthContext> auth_;
};

}  // namespace agent::pkg::intent_agent::client

#endif  // AGENT_PKG_INTENT_AGENT_CLIENT_SECRET_DECORATOR_H_
