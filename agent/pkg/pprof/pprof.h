#ifndef AGENT_PKG_PPROF_PPROF_H_
#define AGENT_PKG_PPROF_PPROF_H_

// The profiling endpoints on the pod's loopback address, switched on by a
// feature flag: index, command line, CPU profile (gperftools), symbol lookup;
// execution traces are not available in this process.

#include <functional>
#include <memory>
#include <string>

#include "extension-framework/pkg/config/client_context.h"
#include "extension-framework/pkg/config/config.h"
#include "platform/context/context.h"
#include "platform/kube/config.h"
#include "platform/log/logger.h"
#include "platform/status/status.h"

namespace agent::pkg::pprof {

// The feature flag that switches profiling on with the value "enabled".
inline constexpr char kPprofFlag[] = "pxq.extension-flag.agent.enable-pprof";
// Where the endpoints listen; the name must resolve to a loopback address.
inline constexpr char kListenAddress[] = "localHost:7777";

// True when the flag `name` holds exactly "enabled". Builds a client context
// (reading the proxy settings) and a Kubernetes client from the
// configurations; `readers` replaces that client in tests.
platform::Result<bool> GetFlag(const platform::kube::ClientConfig& rest_config,
                               std::shared_ptr<extension_framework::pkg::config::Config> config,
                               const std::string& name,
                               extension_framework::pkg::config::ReaderFactory readers = {});

// A runnable of the controller manager.
using Runnable = std::function<platform::Status(const platform::Context&)>;

// The profiling server: listens on `address` (host:port, the host resolving
// to loopback only; port 0 picks a free one, reported through `on_listen`)
// and serves until the context ends.
Runnable Server(platform::log_::Logger log, std::string address = kListenAddress,
                std::function<void(int port)> on_listen = {});

}  // namespace agent::pkg::pprof

#endif  // AGENT_PKG_PPROF_PPROF_H_
