#ifndef TEST_CLUSTER_PROCESS_H_
#define TEST_CLUSTER_PROCESS_H_

// A server process owned by the test process: its own process group, its
// output in a log file, and killed by the kernel if the test process dies.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/status/status.h"

namespace test::cluster {

// How StartProcess starts a child.
struct ProcessSpec {
  // argv[0] is the binary's path.
  std::vector<std::string> argv;
  // The child's whole environment; nullopt passes on the test process's.
  std::optional<std::vector<std::string>> env;
  // The child's standard streams; -1 leaves the test process's in place.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // A process group of its own, so that one signal reaches everything the
  // child starts and a Ctrl-C aimed at the test does not reach the child.
  bool own_group = false;
  // Killed by the kernel with SIGKILL when the starting thread ends.
  bool die_with_parent = false;
};

// Forks and executes `spec`; the child's process id. The caller reaps it
// (WaitProcess) and closes the descriptors it passed.
platform::Result<pid_t> StartProcess(const ProcessSpec& spec);

// Waits up to `limit` for `pid` to exit and reaps it: its exit status (128 +
// the signal when killed), or nullopt while it still runs.
std::optional<int> WaitProcess(pid_t pid, std::chrono::milliseconds limit);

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
