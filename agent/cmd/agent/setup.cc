#include "agent/cmd/agent/setup.h"

#include "extension-framework/pkg/config/client_context.h"
#include "extension-framework/pkg/pelagon/kube_client_reader.h"

// Each sub-agent is wired here when its package lands; until then its step
// registers nothing and closes nothing, so start-up keeps its order.

namespace agent::cmd::agent {

namespace efc = extension_framework::pkg;
using platform::Result;
using platform::Status;

Result<std::shared_ptr<efc::pelagon::GrpcClientConn>> SetupOptions::grpcConn(
    const platform::Context& ctx) const {
  // The manager's configuration is the one its clients use; before the
  // manager exists (tests) the entry's configuration stands in.
  const platform::kube::ClientConfig& rest = Manager != nullptr ? Manager->GetConfig() : RestConfig;
  auto cc = efc::config::NewContextBuilder(config.ExtensionConfig, rest).Build();
  auto pelagon = cc->PelagonContext();
  if (!pelagon.ok()) return Status::Wrap("error getting QALM context, ", pelagon.status());
  auto conn = (*pelagon)->GetConnection(ctx);
  if (!conn.ok()) return Status::Wrap("error getting gRPC connection, ", conn.status());
  return *conn;
}

Result<std::unique_ptr<pkg::event::stream::Stream>> SetupOptions::eventStream(
    const platform::Context& ctx, const std::string& component,
    pkg::event::stream::StreamOptions streamOpts) const {
  auto cc = efc::config::NewContextBuilder(config.ExtensionConfig, RestConfig).Build();
  auto auth = cc->AuthContext();
  if (!auth.ok()) return Status::Wrap("error getting auth context, ", auth.status());
  // Reads the access secret again at every stream open.
  auto reader = efc::pelagon::KubeReaderFromConfig(RestConfig);
  if (!reader.ok())
    return Status::Wrap("creating client for authentication keys: ", reader.status());
  auto pelagon = cc->PelagonContext();
  if (!pelagon.ok()) return Status::Wrap("error getting QALM context, ", pelagon.status());
  platform::log_::Logger log = config.ExtensionConfig->Log.Logger()
                                   .WithField("component", component)
                                   .WithField("sub-component", "event-stream");
  auto stream = pkg::event::stream::NewEventStream(ctx, std::move(log), *reader, *pelagon, *auth,
                                                   *config.ExtensionConfig->PelagonConfig,
                                                   std::move(streamOpts));
  if (!stream.ok()) return Status::Wrap("error creating event stream, ", stream.status());
  return std::move(*stream);
}

platform::Status setupIntentAgent(const platform::Context&, SetupOptions&) { return {}; }

platform::Result<CloseFunc> setupSyncAgent(const platform::Context&, SetupOptions&) {
  return CloseFunc([] {});
}

platform::Result<CloseFunc> runHealthExtension(const platform::Context&, SetupOptions&) {
  return CloseFunc([] {});
}

platform::Result<CloseFunc> setupRunnables(const platform::Context&, SetupOptions&) {
  return CloseFunc([] {});
}

}  // namespace agent::cmd::agent
