#include "agent/cmd/agent/run.h"

#include "platform/log/kv_root.h"

namespace agent::cmd::agent {

const platform::log_::KVLogger& setupLog() {
  static const platform::log_::KVLogger logger =
      platform::log_::ProcessKVLogger().WithName("setup1");
  return logger;
}

platform::Status run(const platform::Context&, const std::string&, const Config&,
                     const platform::log_::KVLogger&) {
  return platform::Status::Error("start-up is not wired yet");
}

}  // namespace agent::cmd::agent
