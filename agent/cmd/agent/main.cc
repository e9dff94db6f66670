// The agent's process entry: the allocator's arenas bounded, core dumps
// off, package initialisation, options, client configuration, logging, then
// the start-up sequence. Exit statuses: 0 after a help request, 1 without a
// Kubernetes client configuration (or a failing environment overlay), for a
// built-in route that does not compile or when core dumps cannot be switched
// off, 2 for a bad option or a failed start-up, 128 + the signal's number on
// SIGTERM or SIGINT (143, 130), at once and without a last log line.

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/cmd/agent/allocator.h"
#include "agent/cmd/agent/client_config.h"
#include "agent/cmd/agent/config.h"
#include "agent/cmd/agent/core_dumps.h"
#include "agent/cmd/agent/run.h"
#include "agent/cmd/agent/termination.h"
#include "api/pkg/proto/init.h"
#include "extension-framework/pkg/pelagon/pelagon.h"
#include "log/pkg/logr/logrus/logrus.h"
#include "platform/context/context.h"
#include "platform/log/kv_root.h"

namespace {

int Main(const std::vector<std::string>& args) {
  using namespace agent::cmd::agent;
  // Before any thread starts: each may take an arena.
  BoundMallocArenas();
  // First, so that a stop during start-up ends the process as well: as PID 1
  // of a Pod the kernel would drop these signals without a handler.
  if (platform::Status s = EndOnTerminationSignals(); !s.ok()) {
    std::fprintf(stderr, "unable to handle termination signals: %s\n", s.message().c_str());
    return 1;
  }
  // Before anything reads a secret into memory.
  if (platform::Status s = DisableCoreDumps(); !s.ok()) {
    std::fprintf(stderr, "unable to disable core dumps: %s\n", s.message().c_str());
    return 1;
  }
  // A write to a peer that has gone fails with EPIPE instead of ending the
  // process: OpenSSL writes to the HTTPS proxy's socket without
  // MSG_NOSIGNAL.
  std::signal(SIGPIPE, SIG_IGN);
  extension_framework::pkg::pelagon::PrepareGrpc();
  api::pkg::proto::InitPackages();
  CommandOptions options;
  Config config = ParseConfig(args, &options);

  auto client_config = FindClientConfig(options.kubeconfig);
  if (!client_config.ok()) {
    // No logger has a sink yet: the one line that says which source failed
    // and why goes straight to standard error (paths only, no credential).
    std::fprintf(stderr, "unable to get kubeconfig: %s\n",
                 client_config.status().message().c_str());
    return 1;
  }

  platform::log_::Logger logger = config.extension_config->log.Logger();
  platform::log_::KVLogger startup = log_::pkg::logr::logrus::LogrusLogger(logger);
  platform::log_::SetProcessKVLogger(startup);

  platform::Status err =
      Run(platform::Context::Background(), *client_config, config, options, startup);
  int status = ExitStatus(err);
  if (status == 2) logger.WithError(err).Error("run failed");
  return status;
}

}  // namespace

int main(int argc, char** argv) { return Main(std::vector<std::string>(argv + 1, argv + argc)); }
