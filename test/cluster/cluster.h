#ifndef TEST_CLUSTER_CLUSTER_H_
#define TEST_CLUSTER_CLUSTER_H_

// A real etcd and kube-apiserver on loopback, one pair per test binary.
//
// Linking `test_cluster` registers a GoogleTest environment that starts the
// pair before the first test and stops it after the last; tests share it and
// isolate themselves by namespace (CreateNamespace, or the ClusterTest
// fixture in fixture.h). The binaries come from test/cluster/build.sh; the
// directory holding them is the AGENT_TEST_CLUSTER_BIN environment variable
// when set, else the cache directory the build configured. A missing binary
// fails the run with a message naming build.sh.
//
// The API server authenticates clients by certificate (CN is the user, O the
// groups), authorizes with RBAC, signs service-account tokens (issuer
// service_account_issuer()) and runs without the ServiceAccount admission
// plugin. Logs and certificates live in run_dir(); the directory is kept, and
// its path printed, when a test failed or the test process died.
//
//   auto cluster = test::cluster::TestCluster::Get();
//   ASSERT_TRUE(cluster.ok()) << cluster.status().message();
//   auto ns = (*cluster)->CreateNamespace();
//   auto alice = (*cluster)->MintUser("alice", {"team-a"});
//   // alice->kubeconfig_path is a kubeconfig for that user.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status/status.h"
#include "test/cluster/certs.h"
#include "test/cluster/http.h"
#include "test/cluster/process.h"

namespace test::cluster {

// A client identity of the test cluster.
struct User {
  std::string name;
  std::vector<std::string> groups;
  // A kubeconfig for this user (server, CA, certificate and key embedded).
  std::string kubeconfig_path;
  // The client certificate and key, as PEM files and as text.
  std::string cert_path;
  std::string key_path;
  std::string cert_pem;
  std::string key_pem;
};

// When this environment variable is set (to anything but empty), the API
// server writes an audit record of every request to audit_log_path(), JSON
// lines at the Metadata level: how benchmarks count the requests a client
// makes.
inline constexpr char kAuditEnv[] = "AGENT_TEST_CLUSTER_AUDIT";

class TestCluster {
 public:
  // The binary's cluster, started on the first call (normally by the test
  // environment, on the main thread, before any test). When it cannot start,
  // this and every later call return the same error.
  static platform::Result<TestCluster*> Get();

  // Only Start makes one; the key keeps the constructor out of reach.
  struct Key {
    explicit Key() = default;
  };
  explicit TestCluster(Key) {}
  TestCluster(const TestCluster&) = delete;
  TestCluster& operator=(const TestCluster&) = delete;
  ~TestCluster();

  // "https://127.0.0.1:<port>".
  const std::string& server_url() const { return server_url_; }
  // The CA that signed the serving certificate, PEM and as a file.
  const std::string& ca_pem() const { return serving_ca_.cert_pem; }
  const std::string& ca_path() const { return ca_path_; }
  // A user in group system:masters (unrestricted).
  const User& admin() const { return admin_; }
  const std::string& admin_kubeconfig_path() const { return admin_.kubeconfig_path; }
  // The issuer of service-account tokens.
  const std::string& service_account_issuer() const { return sa_issuer_; }
  // "http://127.0.0.1:<port>" of etcd.
  const std::string& etcd_url() const { return etcd_url_; }
  // Where logs (etcd.log, kube-apiserver.log), certificates and users live.
  const std::string& run_dir() const { return run_dir_; }
  // The audit log, written only with kAuditEnv set.
  std::string audit_log_path() const { return run_dir_ + "/audit.log"; }

  // An HTTP client of the API server acting as `user`.
  HttpClient ClientFor(const User& user) const;
  HttpClient AdminClient() const { return ClientFor(admin_); }

  // A new user with a client certificate for `name` and `groups`, and a
  // kubeconfig for it. It has no permissions beyond what RBAC grants
  // authenticated users until a test binds roles to it.
  platform::Result<User> MintUser(const std::string& name,
                                  const std::vector<std::string>& groups = {});

  // Creates or replaces the CustomResourceDefinitions in `paths` (YAML, one
  // or more documents each, or JSON) and waits until each is Established and
  // every served version answers.
  platform::Status InstallCRDs(const std::vector<std::string>& paths);

  // Creates a namespace with a unique name starting with `prefix` and
  // returns the name.
  platform::Result<std::string> CreateNamespace(std::string_view prefix = "test-");

  // Stops the API server and starts it again on the same address over the
  // same etcd, as a crash or an upgrade of the server would; every user's
  // credentials stay valid. `extra_args` go on its command line (a feature
  // gate, say) until the next restart.
  platform::Status RestartApiServer(const std::vector<std::string>& extra_args = {});

  // Stops both servers (SIGTERM, SIGKILL after a bound). With `keep_logs` the
  // run directory stays (its path is printed); otherwise it is removed.
  // Later calls do nothing.
  void Stop(bool keep_logs);

 private:
  static platform::Result<std::unique_ptr<TestCluster>> Start();
  platform::Status Init();
  platform::Status WriteCredentials();
  platform::Status StartEtcd(const std::string& bin_dir);
  // On `port`, or on a free one (tried again on another when the start
  // fails) when 0.
  platform::Status StartApiServer(const std::string& bin_dir, int port = 0);
  platform::Status InstallCRD(const std::string& document);
  platform::Status StartWatchdog();
  void StopWatchdog();

  std::string run_dir_;
  std::string server_url_;
  std::string etcd_url_;
  std::string sa_issuer_;
  std::string ca_path_;
  // The API server's arguments beyond its own (see RestartApiServer).
  std::vector<std::string> extra_args_;
  CertKey serving_ca_;
  CertKey client_ca_;
  User admin_;
  ServerProcess etcd_;
  ServerProcess apiserver_;
  pid_t watchdog_pid_ = -1;
  int watchdog_fd_ = -1;
  pid_t owner_pid_ = -1;  // a forked child (a death test) must not tear down
  bool stopped_ = false;
  std::mutex mu_;  // guards user_count_
  int user_count_ = 0;
};

}  // namespace test::cluster

#endif  // TEST_CLUSTER_CLUSTER_H_
