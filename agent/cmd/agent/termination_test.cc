#include "agent/cmd/agent/termination.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace agent::cmd::agent {
namespace {

// In a child each, so the test process keeps its own dispositions. The
// signal starts out blocked (as a starting process may leave it) and is sent
// from another thread; no exit handler may run, so nothing reaches stderr.
TEST(EndOnTerminationSignalsTest, EndsAtOnceWith128PlusTheSignal) {
#ifdef AGENT_THREAD_SANITIZER
  GTEST_SKIP() << "ThreadSanitizer's runtime defers signals and refuses a forked child a thread";
#endif
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(
        {
          sigset_t held;
          sigemptyset(&held);
          sigaddset(&held, sig);
          pthread_sigmask(SIG_BLOCK, &held, nullptr);
          std::atexit([] { std::fputs("close function ran\n", stderr); });
          if (!EndOnTerminationSignals().ok()) _exit(1);
          std::thread([sig] { kill(getpid(), sig); }).join();
          pause();
          _exit(2);
        },
        ::testing::ExitedWithCode(128 + sig), "^$");
  }
}

}  // namespace
}  // namespace agent::cmd::agent
