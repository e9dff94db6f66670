#include "agent/cmd/agent/core_dumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace agent::cmd::agent {

platform::Status DisableCoreDumps() {
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_CORE, &none) != 0) {
    return platform::Status::Error(std::string("setrlimit RLIMIT_CORE: ") + std::strerror(errno));
  }
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return platform::Status::Error(std::string("prctl PR_SET_DUMPABLE: ") + std::strerror(errno));
  }
  return platform::Status();
}

}  // namespace agent::cmd::agent
