#ifndef EXTENSION_FRAMEWORK_PKG_PELAGON_PELAGON_H_
#define EXTENSION_FRAMEWORK_PKG_PELAGON_PELAGON_H_

// The control-plane context: dials gRPC connections to the control plane
// (directly, through a reverse or explicit proxy, or behind a transparent
// proxy) over TLS checked by the agent's own peer check, and reads feature
// flags.

#include <grpcpp/channel.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "extension-framework/pkg/kubereader/kubereader.h"
#include "extension-framework/pkg/pelagon/config.h"
#include "extension-framework/pkg/proxy/proxy.h"
#include "platform/context/context.h"
#include "platform/log/logger.h"
#include "platform/status/status.h"

namespace extension_framework::pkg::pelagon {

// One dialled connection; the generated stubs run over Channel().
class GrpcClientConn {
 public:
  virtual ~GrpcClientConn() = default;
  // Drops the connection; stubs built on it must be gone or unused.
  virtual platform::Status Close() = 0;
  // The channel, nullptr after Close.
  virtual std::shared_ptr<grpc::Channel> Channel() const = 0;
};

class PelagonContext {
 public:
  virtual ~PelagonContext() = default;
  // Closes the connection dialled last, if any.
  virtual void Close() = 0;
  // Sets the exit flag.
  virtual void Exit() = 0;
  // Dials a new connection, blocking until it is ready or ConnectTimeout
  // (or `ctx`) ends. The caller owns the connection.
  virtual platform::Result<std::shared_ptr<GrpcClientConn>> GetConnection(
      const platform::Context& ctx) = 0;
  // The value of `name` in the feature-flag config map's binaryData, nullopt
  // when the map lacks it; the read runs under `ctx`.
  virtual platform::Result<std::optional<std::string>> GetFeatureFlag(
      const platform::Context& ctx, kubereader::KubeReader& reader, const std::string& name) = 0;
  // Whether Exit has been called on this context.
  virtual bool ShouldExit() const = 0;
};

// Sets gRPC's process-wide settings that the control-plane connections
// need; call it at the start of the process, before any gRPC object is
// made. A connection's progress (a finished TCP connect, a handshake's
// bytes) is seen only while some thread polls gRPC; between calls, when an
// agent waits out its own back-off, none of the agent's does, and gRPC's
// backup poller did so only every 5 s by default, which held a reconnect
// through a proxy that came back for up to that long. The poller of
// platform/rpc/poller.h polls whenever no call does, so a reconnect is
// seen at once, and the backup poller, whose timer woke gRPC's timer
// threads about three times a second at rest, is off. Release builds
// leave out abseil's lock-order check of every mutex lock. gRPC's closures
// run on the engine of platform/rpc/event_engine.h, whose threads do not
// grow with the machine's processors.
void PrepareGrpc();

// A context over `config` (shared, read at each use) and the proxy settings
// (nullptr: direct). `log` gets "sub-component" "pxq-context".
std::shared_ptr<PelagonContext> NewPelagonContext(std::shared_ptr<const PelagonConfig> config,
                                                  std::shared_ptr<proxy::ProxyConnConfig> proxy,
                                                  platform::log_::Logger log);

}  // namespace extension_framework::pkg::pelagon

#endif  // EXTENSION_FRAMEWORK_PKG_PELAGON_PELAGON_H_
