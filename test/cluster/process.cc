/*
 * Starts children with fork and execve and waits for them by polling. StartProcess and WaitProcess
 * work on bare pids, while ServerProcess keeps one child in its own process group and appends its
 * output to a log. Its pid_ is positive from a successful Start until Running sees the child gone
 * and resets it.
 */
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

platform::Result<pid_t> StartProcess(const ProcessSpec& spec) {
  if (spec.argv.empty()) return Status::Error("no command to start");
  // Everything the child needs is prepared here: after fork it may only make
  // async-signal-safe calls.
  std::vector<char*> args;
  for (const std::string& a : spec.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  // An unset env passes on this process's environment; one that is set but empty gives the child
  // none.
  if (spec.env) {
    for (const std::string& e : *spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char** env = spec.env ? envp.data() : environ;
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return Status::Error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    if (spec.own_group) setpgid(0, 0);
    if (spec.die_with_parent) {
      // Killed outright should the test process die without tearing down.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died before the prctl, no signal would come; the changed parent pid reveals
      // that case.
      if (getppid() != parent) _exit(127);
    }
    // dup2 clears close-on-exec on the copy, so these three stay open across execve even when the
    // originals do not.
    if (spec.stdin_fd >= 0) dup2(spec.stdin_fd, STDIN_FILENO);
    if (spec.stdout_fd >= 0) dup2(spec.stdout_fd, STDOUT_FILENO);
    if (spec.stderr_fd >= 0) dup2(spec.stderr_fd, STDERR_FILENO);
    execve(args[0], args.data(), env);
    // Reached only when execve fails. StartProcess has no way to report that, so it shows up only
    // as exit code 127.
    _exit(127);
  }
  // Set the group from this side too so a signal sent right away finds it.
  if (spec.own_group) setpgid(pid, pid);
  return pid;
}

std::optional<int> WaitProcess(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // No such child, for example because it was already reaped, so an empty result does not prove
    // that the process still runs.
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Status ServerProcess::Start(const std::vector<std::string>& argv, const std::string& log_path) {
  if (pid_ > 0) return Status::Error("process already started");
  if (argv.empty()) return Status::Error("no command to start");
  // Checked up front because a failed exec in the child would not come back as an error from
  // StartProcess.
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
  ProcessSpec spec;
  spec.argv = argv;
  spec.stdin_fd = null;
  spec.stdout_fd = log;
  spec.stderr_fd = log;
  spec.own_group = true;
  spec.die_with_parent = true;
  platform::Result<pid_t> pid = StartProcess(spec);
  // The child has its own copies since the fork, so these are closed whether or not the start
  // succeeded.
  close(log);
  close(null);
  if (!pid.ok()) return pid.status();
  pid_ = *pid;
  return Status();
}

bool ServerProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  // ECHILD means the child was already reaped elsewhere, which counts as ended.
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
  // Copied because Running sets pid_ to -1 once the child is reaped, and the group is still
  // signalled after that.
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
