#include "test/cluster/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace test::cluster {

using platform::Status;

ServerProcess::~ServerProcess() { Stop(); }

Status ServerProcess::Start(const std::vector<std::string>& argv, const std::string& log_path) {
  if (pid_ > 0) return Status::Error("process already started");
  if (argv.empty()) return Status::Error("no command to start");
  if (access(argv[0].c_str(), X_OK) != 0) {
    return Status::Error(argv[0] + ": " + std::strerror(errno));
  }
  int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) return Status::Error(log_path + ": " + std::strerror(errno));
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) {
    close(log);
    return Status::Error(std::string("/dev/null: ") + std::strerror(errno));
  }
  // Everything the child needs is prepared here: after fork it may only make
  // async-signal-safe calls.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(log);
    close(null);
    return Status::Error(std::string("fork: ") + std::strerror(err));
  }
  if (pid == 0) {
    // Own group, so one signal reaches anything the server starts; killed
    // outright should the test process die without tearing down.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(null, STDIN_FILENO);
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    execv(args[0], args.data());
    _exit(127);
  }
  // Set the group from this side too so a signal sent right away finds it.
  setpgid(pid, pid);
  close(log);
  close(null);
  pid_ = pid;
  return Status();
}

bool ServerProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    pid_ = -1;
    return false;
  }
  return true;
}

bool ServerProcess::WaitExit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void ServerProcess::Stop(std::chrono::milliseconds grace) {
  if (!Running()) return;
  pid_t group = pid_;
  kill(-group, SIGTERM);
  if (WaitExit(grace)) {
    kill(-group, SIGKILL);  // anything the server left behind in its group
    return;
  }
  kill(-group, SIGKILL);
  WaitExit(std::chrono::seconds(30));
}

}  // namespace test::cluster
