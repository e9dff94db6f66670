#include "agent/cmd/agent/core_dumps.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace agent::cmd::agent {
namespace {

// In a child, so the test process keeps its own settings.
TEST(DisableCoreDumpsTest, LeavesTheProcessNonDumpableWithoutCoreFiles) {
  EXPECT_EXIT(
      {
        if (!DisableCoreDumps().ok()) _exit(1);
        rlimit core{};
        if (getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) {
          _exit(2);
        }
        _exit(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace agent::cmd::agent
