#ifndef TEST_STARTUP_HARNESS_H_
#define TEST_STARTUP_HARNESS_H_

// What the start-up tests share: the built agent run as a child process
// against the test cluster and a local control plane, and the objects of
// its namespace.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/status/status.h"
#include "test/cluster/cluster.h"
#include "test/controlplane/server.h"

namespace test::startup {

// When set, the agent binary to run instead of the one built with this
// harness (to measure another build of it).
inline constexpr char kAgentBinaryEnv[] = "AGENT_STARTUP_BINARY";

// One run of the agent binary with stdout and stderr in files.
class AgentProcess {
 public:
  AgentProcess() = default;
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  // Kills the process if it still runs.
  ~AgentProcess();

  // Starts the binary with `args` and exactly the environment `env`.
  platform::Status Start(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         const std::filesystem::path& dir);
  // The same as PID 1 of a new PID namespace, as a container runs it: the
  // kernel drops every signal such a process has no handler for. pid() is
  // then that of the starter, which waits for the agent and ends with its
  // status; AgentPid() is the agent's.
  platform::Status StartAsPidNamespaceInit(const std::vector<std::string>& args,
                                           const std::vector<std::string>& env,
                                           const std::filesystem::path& dir);
  // The same in a mount namespace of its own, where `hosts` is mounted over
  // /etc/hosts: names resolve as that file says, for the agent alone.
  platform::Status StartWithHosts(const std::vector<std::string>& args,
                                  const std::vector<std::string>& env,
                                  const std::filesystem::path& dir,
                                  const std::filesystem::path& hosts);
  // The agent's own process id (in this process's PID namespace), waiting
  // up to `limit` for it to be started; -1 when it is not.
  pid_t AgentPid(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whether the agent's process has a handler installed for `sig` now.
  bool Catches(int sig);
  // The exit status (128 + signal when killed), or nullopt when it still
  // runs after `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // SIGKILL and reap.
  void Kill();
  // The process id (-1 before Start).
  pid_t pid() const { return pid_; }
  // Standard output so far.
  std::string Out() const;
  std::string Err() const;

 private:
  platform::Status StartArgv(std::vector<std::string> argv, const std::vector<std::string>& env,
                             const std::filesystem::path& dir);

  pid_t pid_ = -1;
  bool own_pid_namespace_ = false;
  std::optional<int> status_;
  std::filesystem::path out_path_, err_path_;
};

// A local control plane with its own certificate chain; the root CA is at
// ca_path().
class LocalControlPlane {
 public:
  platform::Status Start(const std::filesystem::path& dir);
  const std::string& ca_path() const { return ca_path_; }
  std::string address() const { return server_->address(); }
  test::controlplane::ControlPlaneServer& server() { return *server_; }

 private:
  std::unique_ptr<test::controlplane::ControlPlaneServer> server_;
  std::string ca_path_;
};

// A TCP port free on every address when asked, below the kernel's
// ephemeral range so that no outgoing connection takes it before it is
// listened on (good enough for a test).
int FreePort();

// Creates `obj` (JSON) through the admin client; an existing object is left.
platform::Status CreateObject(test::cluster::TestCluster& cluster, const std::string& path,
                              const std::string& json);
// Whether the object at `path` exists.
platform::Result<bool> Exists(test::cluster::TestCluster& cluster, const std::string& path);

// The namespace's "stack-config" with `uid` (and a cluster name, so that
// package mode can tell the cluster type) and the access secret.
platform::Status CreateStackConfig(test::cluster::TestCluster& cluster, const std::string& ns,
                                   const std::string& uid);
platform::Status CreateAccessSecret(test::cluster::TestCluster& cluster, const std::string& ns);
// What a running agent needs of the cluster and its namespace `ns`: the
// DetachConfig and SyncConfiguration CRDs of deploy-crds/, the stack
// configuration with `uid` and the access secret.
platform::Status PrepareAgentNamespace(test::cluster::TestCluster& cluster, const std::string& ns,
                                       const std::string& uid);

// Creates the agent namespace and a service account of a replaced
// component in it ("sync-agent"), which the start-up clean-up deletes.
platform::Status CreateReplacedComponent(test::cluster::TestCluster& cluster);
// The path of that service account.
std::string ReplacedComponentPath();

// A loopback TCP port held by a listening socket for the object's life, so
// nothing else can bind it.
class TakenPort {
 public:
  TakenPort();
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  ~TakenPort();
  // The port, or 0 when no socket could be bound.
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The agent's arguments for the cluster and the control plane at
// `cp_address`, JSON logs, the metrics endpoint on `metrics_port` and the
// probe endpoint on a port of its own choosing.
std::vector<std::string> AgentArgs(test::cluster::TestCluster& cluster,
                                   const std::string& cp_address, const std::string& ca_path,
                                   int metrics_port);
// The same with the cluster reached through `kubeconfig`.
std::vector<std::string> AgentArgs(const std::string& kubeconfig, const std::string& cp_address,
                                   const std::string& ca_path, int metrics_port);
// A clean environment with POD_NAMESPACE=`ns` (and the test's own
// TSAN_OPTIONS, if any).
std::vector<std::string> AgentEnv(const std::string& ns, const std::filesystem::path& home);

// Whether GET http://127.0.0.1:`port``path` answers 200 now.
bool HTTPUp(int port, const std::string& path);
// Whether the metrics endpoint on `port` answers 200 now.
bool MetricsUp(int port);
// Waits until the metrics endpoint on `port` answers 200.
bool WaitForMetrics(int port, std::chrono::milliseconds limit);
// Waits until GET http://127.0.0.1:`port``path` answers 200.
bool WaitForHTTP(int port, const std::string& path, std::chrono::milliseconds limit);

// One request in the API server's audit log (see test::cluster::kAuditEnv).
struct AuditedRequest {
  std::string verb;  // "get", "list", "watch", "create", ...
  std::string path;  // without the query
  // False for requests of no resource, such as discovery's.
  bool resource = true;
  // When the server received it, in microseconds since the epoch.
  long long received_us = 0;
};

// The requests of `user` in the audit log at `audit_log`, each once, in the
// order the log has them.
std::vector<AuditedRequest> AuditedRequests(const std::string& audit_log, const std::string& user);

}  // namespace test::startup

#endif  // TEST_STARTUP_HARNESS_H_
