#ifndef TEST_CLUSTER_PROCESS_H_
#define TEST_CLUSTER_PROCESS_H_

// A server process owned by the test process: its own process group, its
// output in a log file, and killed by the kernel if the test process dies.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/status/status.h"

namespace test::cluster {

class ServerProcess {
 public:
  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  // Stops the process if it still runs.
  ~ServerProcess();

  // Starts `argv` (argv[0] is the binary's path) with stdout and stderr
  // appended to `log_path` and stdin from /dev/null. Call from the thread
  // that lives as long as the process should (the main thread): the kernel
  // kills the child when that thread ends.
  platform::Status Start(const std::vector<std::string>& argv, const std::string& log_path);

  // True while the process runs (reaps it once it has exited).
  bool Running();

  // Sends SIGTERM to the process group, then SIGKILL once `grace` passes,
  // and reaps the process. No-op when not running.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

  pid_t pid() const { return pid_; }

 private:
  // Waits up to `limit` for the process to exit; true once it has.
  bool WaitExit(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
};

}  // namespace test::cluster

#endif  // TEST_CLUSTER_PROCESS_H_
