/*
 * Runs a real etcd and kube-apiserver on loopback ports for one test process, and gives tests
 * users, clients, namespaces and custom resource definitions on them. Get starts the cluster once;
 * Init then makes a run directory, starts a watchdog shell, writes certificates, and starts etcd
 * and finally the API server, each step using members the earlier ones set, such as run_dir_ and
 * etcd_url_. Both servers go through the same loop: pick a port, launch, poll until they answer.
 * Requests made here to the API server go out as an admin user minted during its start. Stop takes
 * the processes down in reverse order of starting.
 */
#include "test/cluster/cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "test/cluster/environment.h"
#include "test/cluster/kubeconfig.h"
#include "test/cluster/yaml_json.h"

namespace test::cluster {
namespace {

using platform::Result;
using platform::Status;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Every binary that uses the cluster gets the environment that owns it.
[[maybe_unused]] const bool kEnvironmentRegistered = RegisterClusterEnvironment();

constexpr const char* kBinDirEnv = "AGENT_TEST_CLUSTER_BIN";
constexpr const char* kServiceAccountIssuer = "https://kubernetes.default.svc";
// Required by the server to allocate Service IPs; nothing dials them.
constexpr const char* kServiceClusterIpRange = "10.96.0.0/24";
// Applies to each start attempt of each server, not to the whole cluster. A server that hangs
// without exiting uses it up once, since only an exited server is retried.
constexpr milliseconds kStartTimeout = std::chrono::seconds(90);
constexpr milliseconds kCrdTimeout = std::chrono::seconds(30);
constexpr milliseconds kPoll = milliseconds(50);
// Counts the first try too, so a server that loses its port is started again at most twice.
constexpr int kStartAttempts = 3;

// The environment variable wins over the compiled-in default, and an empty variable counts as
// unset. An empty result means no directory is configured, which Init reports as an error.
std::string BinDir() {
  if (const char* dir = std::getenv(kBinDirEnv); dir != nullptr && *dir != '\0') return dir;
#ifdef AGENT_TEST_CLUSTER_DEFAULT_BIN
  return AGENT_TEST_CLUSTER_DEFAULT_BIN;
#else
  return "";
#endif
}

Status CheckBinary(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name;
  if (access(path.c_str(), X_OK) == 0) return Status();
  return Status::Error("test cluster: " + name + " not found at " + path +
                       "; run test/cluster/build.sh (scripts/setup does) to build it, or set " +
                       kBinDirEnv + " to the directory holding etcd and kube-apiserver");
}

// A loopback port free right now. Another process may take it before the
// server binds it; starting retries with new ports when that happens.
Result<int> FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status::Error(std::string("socket: ") + std::strerror(errno));
  // Zeroed, so sin_port stays 0 and bind lets the kernel choose an unused port; getsockname then
  // reads back which one it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) rc = getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Saved before close, which may overwrite errno. If bind fails, getsockname is skipped, so this
  // is the error of whichever call failed.
  int err = errno;
  close(fd);
  if (rc != 0) return Status::Error(std::string("picking a port: ") + std::strerror(err));
  return static_cast<int>(ntohs(addr.sin_port));
}

Status WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closed before the check so that a failure while flushing, such as a full disk, is also seen in
  // the stream state.
  out.close();
  if (!out) return Status::Error("writing " + path);
  // Keys are secrets even in a throwaway directory.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  return Status();
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error("reading " + path + ": " + std::strerror(errno));
  std::stringstream buf;
  // For an empty file this inserts nothing and sets buf's failbit, but str() still gives an empty
  // string, so that is not an error.
  buf << in.rdbuf();
  return buf.str();
}

// The last `lines` lines of a log, for error messages.
std::string Tail(const std::string& path, size_t lines = 20) {
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return "";
  const std::string& s = *text;
  size_t pos = s.size();
  // Steps back over lines + 1 newlines, because the first one found normally ends the last line.
  // With "a\nb\nc\n" and lines = 1, pos goes 6, 5, 3 and the result is "c\n". Without a final
  // newline one more line comes back: "a\nb\nc" gives "b\nc".
  for (size_t n = 0; n <= lines && pos > 0; ++n) {
    pos = s.rfind('\n', pos - 1);
    // Fewer lines than asked for: the whole text is the tail.
    if (pos == std::string::npos) return s;
  }
  return s.substr(pos + 1);
}

// Polls `ready` until it holds, `alive` stops holding or `timeout` passes.
Status WaitUntil(const std::string& what, const std::function<bool()>& ready,
                 const std::function<bool()>& alive, milliseconds timeout) {
  // `ready` is tested first, so it runs at least once and wins over an exit or timeout noticed in
  // the same round. The deadline is only looked at between calls, so a slow `ready` can overrun it
  // by its own duration.
  auto deadline = Clock::now() + timeout;
  while (!ready()) {
    if (!alive()) return Status::Error(what + ": the process exited");
    if (Clock::now() >= deadline) return Status::Error(what + ": timed out");
    std::this_thread::sleep_for(kPoll);
  }
  return Status();
}

// The port comes last, after the final colon; RestartApiServer relies on this to read it back out
// of server_url_.
std::string HttpUrl(const char* scheme, int port) {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
}

// Whether a server that exited early lost a race for its port.
bool LostPortRace(const std::string& log_path) {
  return Tail(log_path, 50).find("address already in use") != std::string::npos;
}

// Waits until `path` answers 200 while `server` runs. True once it does;
// false when the server lost a race for its port and `may_retry`; otherwise
// an error ending with the server's last log lines.
Result<bool> WaitServing(const std::string& name, const HttpClient& client, const std::string& path,
                         ServerProcess& server, const std::string& log, bool may_retry) {
  Status s = WaitUntil(
      "waiting for " + name + " " + path,
      [&] {
        // A refused connection is normal while the server is still starting, so a failed request
        // only means "not yet". The short limit keeps one stuck request from using up the whole
        // wait.
        Result<HttpResponse> r = client.Do("GET", path, {}, {}, std::chrono::seconds(5));
        return r.ok() && r->status == 200;
      },
      [&] { return server.Running(); }, kStartTimeout);
  if (s.ok()) return true;
  // Only a process that has exited can have lost its port. A server that is still running but
  // never answered is reported as a timeout, whatever its log says.
  if (!server.Running() && may_retry && LostPortRace(log)) return false;
  return Status::Error(s.message() + "; the end of " + log + ":\n" + Tail(log));
}

std::string ApiError(const std::string& what, const HttpResponse& response) {
  std::string message = response.body;
  // Parsed without exceptions: a body that is not JSON becomes a discarded value, fails is_object
  // and is quoted raw. The API server's own errors are Status objects, whose "message" reads
  // better than the full JSON.
  nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
  if (body.is_object() && body.contains("message") && body["message"].is_string()) {
    message = body["message"].get<std::string>();
  }
  return what + ": HTTP " + std::to_string(response.status) + ": " + message;
}

// Waits until every served version of `crd` (a CustomResourceDefinition)
// answers a list: each one's endpoint can lag behind Established, and after a
// restart each storage is set up again on its first request.
Status WaitCrdServed(const HttpClient& client, const nlohmann::json& crd) {
  // A definition without a usable spec or version list has no endpoints to wait for, so it counts
  // as served.
  if (!crd.is_object() || !crd.contains("spec") || !crd["spec"].is_object()) return Status();
  const nlohmann::json& spec = crd["spec"];
  const std::string group = spec.value("group", "");
  const std::string plural =
      spec.contains("names") && spec["names"].is_object() ? spec["names"].value("plural", "") : "";
  if (!spec.contains("versions") || !spec["versions"].is_array()) return Status();
  for (const nlohmann::json& version : spec["versions"]) {
    // A version with served set to false has no endpoint, so waiting for it would end in a
    // timeout.
    if (!version.is_object() || !version.value("served", false)) continue;
    // For group example.com, version v1 and plural widgets this is
    // /apis/example.com/v1/widgets?limit=1. One item at most is enough to show that the storage
    // answers.
    std::string path =
        "/apis/" + group + "/" + version.value("name", "") + "/" + plural + "?limit=1";
    auto served = [&] {
      Result<HttpResponse> got = client.Do("GET", path);
      return got.ok() && got->status == 200;
    };
    // No process is watched here, so only success or the timeout ends the wait. Each version gets
    // the full kCrdTimeout.
    if (Status s = WaitUntil(
            "waiting for " + path, served, [] { return true; }, kCrdTimeout);
        !s.ok()) {
      return s;
    }
  }
  return Status();
}

}  // namespace

// The lock makes concurrent first callers wait for one start. A failed start is remembered in
// `error` and returned to each later caller, so a broken setup does not cost every test another
// start timeout. The static unique_ptr keeps ownership; callers must not delete the pointer.
Result<TestCluster*> TestCluster::Get() {
  static std::mutex mu;
  static std::unique_ptr<TestCluster> cluster;
  static Status error;
  std::lock_guard lock(mu);
  if (cluster == nullptr && error.ok()) {
    Result<std::unique_ptr<TestCluster>> started = Start();
    if (started.ok()) {
      cluster = std::move(*started);
    } else {
      error = started.status();
    }
  }
  if (!error.ok()) return error;
  return cluster.get();
}

TestCluster::~TestCluster() {
  // Reached at exit when the environment did not stop the cluster (a test
  // called exit): whether the run failed is unknown, so keep the logs.
  Stop(/*keep_logs=*/true);
}

Result<std::unique_ptr<TestCluster>> TestCluster::Start() {
  auto cluster = std::make_unique<TestCluster>(Key());
  auto begin = Clock::now();
  if (Status s = cluster->Init(); !s.ok()) {
    // Keeps the logs because the returned error may name them. The destructor's own Stop then
    // finds the cluster already stopped and does nothing.
    cluster->Stop(/*keep_logs=*/true);
    return s;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  std::fprintf(stderr, "test cluster: etcd and kube-apiserver ready at %s in %.1fs (logs in %s)\n",
               cluster->server_url_.c_str(), seconds, cluster->run_dir_.c_str());
  return cluster;
}

Status TestCluster::Init() {
  // Set before anything can fail, since Stop acts only when the caller's pid matches. A forked
  // child inherits the object but has another pid, so its exit leaves the parent's servers
  // running.
  owner_pid_ = getpid();
  std::string bin_dir = BinDir();
  if (bin_dir.empty()) {
    return Status::Error(std::string("test cluster: ") + kBinDirEnv +
                         " is not set; run test/cluster/build.sh and point it at the printed "
                         "directory");
  }
  // Checked before the run directory is made, so a missing binary leaves nothing on disk.
  for (const char* name : {"etcd", "kube-apiserver"}) {
    if (Status s = CheckBinary(bin_dir, name); !s.ok()) return s;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/agent-test-cluster-XXXXXX";
  // mkdtemp replaces the X characters in place, which is why it gets the string's own buffer;
  // afterwards `pattern` holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) {
    return Status::Error("creating " + pattern + ": " + std::strerror(errno));
  }
  // Assigned only once the directory exists: Stop takes an empty run_dir_ to mean there is nothing
  // to remove.
  run_dir_ = pattern;
  std::error_code ec;
  fs::create_directories(run_dir_ + "/certs", ec);
  fs::create_directories(run_dir_ + "/users", ec);
  if (ec) return Status::Error("creating " + run_dir_ + ": " + ec.message());
  // The watchdog comes before the servers so that etcd's data is covered from the start.
  // Credentials must precede the API server, whose flags name the files, and etcd must precede it
  // because etcd_url_ is one of its arguments.
  if (Status s = StartWatchdog(); !s.ok()) return s;
  if (Status s = WriteCredentials(); !s.ok()) return s;
  if (Status s = StartEtcd(bin_dir); !s.ok()) return s;
  return StartApiServer(bin_dir);
}

Status TestCluster::WriteCredentials() {
  const std::string certs = run_dir_ + "/certs";
  Result<CertKey> serving_ca = NewCA("test-cluster-serving-ca");
  if (!serving_ca.ok()) return serving_ca.status();
  serving_ca_ = *serving_ca;
  Result<CertKey> serving =
      IssueCert(serving_ca_, CertUse::kServer, "kube-apiserver", {},
                {"localhost", "kubernetes", "kubernetes.default", "kubernetes.default.svc"},
                {"127.0.0.1", "::1"});
  if (!serving.ok()) return serving.status();
  Result<CertKey> client_ca = NewCA("test-cluster-client-ca");
  if (!client_ca.ok()) return client_ca.status();
  client_ca_ = *client_ca;
  Result<KeyPair> sa = NewKeyPair();
  if (!sa.ok()) return sa.status();
  ca_path_ = certs + "/ca.crt";
  // The CAs' private keys are not among these files; they stay in serving_ca_ and client_ca_,
  // where MintUser needs the latter to sign users. The first element spells out std::pair so that
  // the list's type can be deduced.
  for (auto [name, content] : {std::pair{"ca.crt", &serving_ca_.cert_pem},
                               {"serving.crt", &serving->cert_pem},
                               {"serving.key", &serving->key_pem},
                               {"client-ca.crt", &client_ca_.cert_pem},
                               {"sa.key", &sa->private_pem},
                               {"sa.pub", &sa->public_pem}}) {
    if (Status s = WriteFile(certs + "/" + name, *content); !s.ok()) return s;
  }
  return Status();
}

// Sets etcd_url_ anew on each attempt, so StartApiServer may read it only after this has
// succeeded. Failing to launch the binary at all is returned at once, since new ports would not
// help.
Status TestCluster::StartEtcd(const std::string& bin_dir) {
  const std::string log = run_dir_ + "/etcd.log";
  for (int attempt = 1;; ++attempt) {
    Result<int> client_port = FreePort();
    if (!client_port.ok()) return client_port.status();
    Result<int> peer_port = FreePort();
    if (!peer_port.ok()) return peer_port.status();
    etcd_url_ = HttpUrl("http", *client_port);
    std::string peer_url = HttpUrl("http", *peer_port);
    // A fresh data directory per attempt: a failed start may leave state.
    std::string data = run_dir_ + "/etcd-data-" + std::to_string(attempt);
    // --unsafe-no-fsync skips flushing to disk, which speeds up writes; durability does not matter
    // for data that is deleted when the cluster stops.
    Status s = etcd_.Start(
        {bin_dir + "/etcd", "--name=test", "--data-dir=" + data,
         "--listen-client-urls=" + etcd_url_, "--advertise-client-urls=" + etcd_url_,
         "--listen-peer-urls=" + peer_url, "--initial-advertise-peer-urls=" + peer_url,
         "--initial-cluster=test=" + peer_url, "--initial-cluster-state=new", "--unsafe-no-fsync"},
        log);
    if (!s.ok()) return Status::Wrap("starting etcd: ", s);
    Result<bool> up = WaitServing("etcd", HttpClient(etcd_url_, {}), "/health", etcd_, log,
                                  attempt < kStartAttempts);
    // Leaves on an error or on success, and loops only when WaitServing gave false. It can do that
    // on attempts 1 and 2 only, because attempt 3 passes may_retry as false, so the loop ends.
    if (!up.ok() || *up) return up.status();
  }
}

// Swaps the API server's extra flags while etcd keeps running, so stored objects survive.
// `extra_args` replaces the earlier set rather than adding to it; an empty vector goes back to the
// plain flags.
Status TestCluster::RestartApiServer(const std::vector<std::string>& extra_args) {
  std::string url = server_url_;
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  // Must come before the new start, which binds the same port.
  apiserver_.Stop();
  extra_args_ = extra_args;
  if (Status s = StartApiServer(BinDir(), port); !s.ok()) return s;
  // Ready is not served: each custom resource's storage is set up again on
  // its first request and answers "storage is (re)initializing" meanwhile.
  HttpClient client = AdminClient();
  Result<HttpResponse> crds =
      client.Do("GET", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions");
  if (!crds.ok()) return crds.status();
  nlohmann::json list = nlohmann::json::parse(crds->body, nullptr, false);
  if (!list.is_object() || !list["items"].is_array()) return Status();
  for (const nlohmann::json& crd : list["items"]) {
    if (Status s = WaitCrdServed(client, crd); !s.ok()) return s;
  }
  return Status();
}

Status TestCluster::StartApiServer(const std::string& bin_dir, int fixed_port) {
  const std::string log = run_dir_ + "/kube-apiserver.log";
  const std::string certs = run_dir_ + "/certs";
  sa_issuer_ = kServiceAccountIssuer;
  for (int attempt = 1;; ++attempt) {
    // With a fixed port each retry uses that same port again; otherwise each attempt picks a new
    // one.
    Result<int> port = fixed_port > 0 ? Result<int>(fixed_port) : FreePort();
    if (!port.ok()) return port.status();
    server_url_ = HttpUrl("https", *port);
    // No controllers run beside this server, so nothing would create the default service accounts
    // that the ServiceAccount admission plugin requires for pods; hence it is disabled. RBAC is
    // on, so minted users get only what their groups and bindings allow.
    std::vector<std::string> args{
        bin_dir + "/kube-apiserver", "--etcd-servers=" + etcd_url_, "--bind-address=127.0.0.1",
        "--advertise-address=127.0.0.1", "--secure-port=" + std::to_string(*port),
        "--tls-cert-file=" + certs + "/serving.crt",
        "--tls-private-key-file=" + certs + "/serving.key",
        "--client-ca-file=" + certs + "/client-ca.crt", "--authorization-mode=RBAC",
        "--service-account-issuer=" + sa_issuer_, "--service-account-key-file=" + certs + "/sa.pub",
        "--service-account-signing-key-file=" + certs + "/sa.key",
        std::string("--service-cluster-ip-range=") + kServiceClusterIpRange,
        "--disable-admission-plugins=ServiceAccount",
        // No kubernetes Service endpoints to keep: there is one server and
        // nothing in-cluster would reach it.
        "--endpoint-reconciler-type=none", "--cert-dir=" + run_dir_ + "/apiserver-certs",
        "--profiling=false"};
    if (const char* audit = std::getenv(kAuditEnv); audit != nullptr && *audit != '\0') {
      // Every request at the Metadata level, once it is answered (a watch
      // also when it starts).
      const std::string policy = run_dir_ + "/audit-policy.yaml";
      if (Status w = WriteFile(policy,
                               "apiVersion: audit.k8s.io/v1\nkind: Policy\n"
                               "omitStages: [RequestReceived]\nrules:\n- level: Metadata\n");
          !w.ok()) {
        return w;
      }
      args.push_back("--audit-policy-file=" + policy);
      args.push_back("--audit-log-path=" + audit_log_path());
      args.push_back("--audit-log-format=json");
    }
    // Placed last so that a test's flag overrides the one above: a repeated single-value flag
    // takes its last value.
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    Status s = apiserver_.Start(args, log);
    if (!s.ok()) return Status::Wrap("starting kube-apiserver: ", s);
    // The admin identity is needed to ask for readiness.
    if (admin_.name.empty()) {
      // Minting only signs a certificate and writes files, so it works before the server answers.
      // Members of system:masters are allowed everything, whatever the RBAC rules say. It happens
      // once; later attempts and restarts keep this identity.
      Result<User> admin = MintUser("admin", {"system:masters"});
      if (!admin.ok()) return admin.status();
      admin_ = *admin;
    } else {
      // The kubeconfig names the server's URL, which moved with the port.
      if (Status w = WriteFile(
              admin_.kubeconfig_path,
              KubeconfigYaml(server_url_, ca_pem(), admin_.name, admin_.cert_pem, admin_.key_pem));
          !w.ok()) {
        return w;
      }
    }
    Result<bool> up = WaitServing("kube-apiserver", AdminClient(), "/readyz", apiserver_, log,
                                  attempt < kStartAttempts);
    if (!up.ok() || *up) return up.status();
  }
}

// Pairs the serving CA, which vouches for the server, with the user's own certificate, which the
// client CA signed.
HttpClient TestCluster::ClientFor(const User& user) const {
  return HttpClient(server_url_, {ca_path_, user.cert_path, user.key_path});
}

// A user exists only as a certificate: its CN is the name and its O entries are the groups, and
// nothing is created in the API server. Minting one name twice gives two certificates in two
// directories for the same identity.
Result<User> TestCluster::MintUser(const std::string& name,
                                   const std::vector<std::string>& groups) {
  if (name.empty()) return Status::Error("minting a user: empty name");
  int n;
  {
    std::lock_guard lock(mu_);
    // The lock covers only the counter, so users can be minted in parallel and still get distinct
    // directories. A later failure leaves a gap in the numbers, which nothing depends on.
    n = ++user_count_;
  }
  Result<CertKey> cert = IssueCert(client_ca_, CertUse::kClient, name, groups);
  if (!cert.ok()) return Status::Wrap("minting user \"" + name + "\": ", cert.status());
  // Files are numbered, not named after the user, so any name is safe.
  std::string dir = run_dir_ + "/users/" + std::to_string(n);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Status::Error("creating " + dir + ": " + ec.message());
  User user{.name = name,
            .groups = groups,
            .kubeconfig_path = dir + "/kubeconfig",
            .cert_path = dir + "/client.crt",
            .key_path = dir + "/client.key",
            .cert_pem = cert->cert_pem,
            .key_pem = cert->key_pem};
  // The paths are pointers into `user`, while the contents are copies. The kubeconfig records
  // server_url_ as it is now, so it stays usable only while the server keeps that port.
  for (auto [path, content] :
       {std::pair{&user.cert_path, user.cert_pem},
        {&user.key_path, user.key_pem},
        {&user.kubeconfig_path,
         KubeconfigYaml(server_url_, ca_pem(), name, user.cert_pem, user.key_pem)}}) {
    if (Status s = WriteFile(*path, content); !s.ok()) return s;
  }
  return user;
}

Result<std::string> TestCluster::CreateNamespace(std::string_view prefix) {
  // With generateName the server appends a random suffix to the prefix, so tests sharing the
  // cluster can use the same prefix. The final name is known only from the response.
  nlohmann::json ns = {{"apiVersion", "v1"},
                       {"kind", "Namespace"},
                       {"metadata", {{"generateName", std::string(prefix)}}}};
  Result<HttpResponse> r = AdminClient().Do("POST", "/api/v1/namespaces", ns.dump());
  if (!r.ok()) return Status::Wrap("creating a namespace: ", r.status());
  if (r->status != 201) return Status::Error(ApiError("creating a namespace", *r));
  nlohmann::json body = nlohmann::json::parse(r->body, nullptr, false);
  if (!body.is_object() || !body["metadata"]["name"].is_string()) {
    return Status::Error("creating a namespace: unexpected response " + r->body);
  }
  return body["metadata"]["name"].get<std::string>();
}

// Stops at the first failure and leaves the definitions before it installed. Running it again is
// cheap for those, as InstallCRD skips unchanged ones.
Status TestCluster::InstallCRDs(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    Result<std::string> text = ReadFile(path);
    if (!text.ok()) return text.status();
    Result<std::vector<nlohmann::json>> docs = ParseManifests(*text);
    if (!docs.ok()) return Status::Wrap(path + ": ", docs.status());
    for (const nlohmann::json& doc : *docs) {
      if (Status s = InstallCRD(doc.dump()); !s.ok()) return Status::Wrap(path + ": ", s);
    }
  }
  return Status();
}

Status TestCluster::InstallCRD(const std::string& document) {
  constexpr std::string_view kBase = "/apis/apiextensions.k8s.io/v1/customresourcedefinitions";
  // Unlike the server replies, this is parsed with exceptions on, so `document` must be valid
  // JSON. InstallCRDs meets this by passing the output of dump().
  nlohmann::json crd = nlohmann::json::parse(document);
  if (!crd.is_object() || crd.value("kind", "") != "CustomResourceDefinition" ||
      !crd["metadata"].is_object() || !crd["metadata"]["name"].is_string()) {
    return Status::Error("not a named CustomResourceDefinition");
  }
  const std::string name = crd["metadata"]["name"].get<std::string>();
  // CRD names are DNS subdomains; anything else would change the URL.
  if (name.empty() ||
      name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") != std::string::npos) {
    return Status::Error("invalid CustomResourceDefinition name \"" + name + "\"");
  }
  const std::string item = std::string(kBase) + "/" + name;
  // Replacing a definition re-creates its storage, and requests meet "storage
  // is (re)initializing" for a while: a definition installed again unchanged
  // is left alone, recognised by this mark.
  constexpr const char* kMark = "agent-test/manifest-hash";
  // Computed before the mark is added, so it covers the manifest alone. The JSON library sorts
  // object keys, so their order in the file does not change it. std::hash is only sure to repeat
  // within one run of a program, which suffices for a cluster that belongs to one process.
  const std::string mark = std::to_string(std::hash<std::string>{}(crd.dump()));
  crd["metadata"]["annotations"][kMark] = mark;
  HttpClient client = AdminClient();
  // Creating first and reading only on a conflict saves a request in the usual case, and leaves it
  // to the server to decide whether the name is taken.
  Result<HttpResponse> r = client.Do("POST", kBase, crd.dump());
  if (!r.ok()) return r.status();
  if (r->status == 409) {
    // Already there (installed by an earlier test): replace it if it differs.
    Result<HttpResponse> current = client.Do("GET", item);
    if (!current.ok()) return current.status();
    if (current->status != 200) return Status::Error(ApiError("reading " + name, *current));
    nlohmann::json existing = nlohmann::json::parse(current->body, nullptr, false);
    const nlohmann::json* annotations = existing.is_object() && existing["metadata"].is_object() &&
                                                existing["metadata"]["annotations"].is_object()
                                            ? &existing["metadata"]["annotations"]
                                            : nullptr;
    if (annotations != nullptr && annotations->value(kMark, "") == mark) {
      // Stands in for a successful write, so the status check below passes and the waits for an
      // unchanged definition still run.
      r->status = 200;
    } else {
      // An update has to name the version it replaces. If someone else changed the definition
      // since the GET, the server refuses the PUT and the check below reports it.
      crd["metadata"]["resourceVersion"] = existing["metadata"].value("resourceVersion", "");
      r = client.Do("PUT", item, crd.dump());
      if (!r.ok()) return r.status();
    }
  }
  if (r->status != 200 && r->status != 201) {
    return Status::Error(ApiError("installing " + name, *r));
  }

  // Written by `established` and read by `no_problem`. WaitUntil calls them in that order, so a
  // refusal found in one poll ends the wait in the same round.
  std::string problem;
  auto established = [&] {
    Result<HttpResponse> got = client.Do("GET", item);
    if (!got.ok() || got->status != 200) return false;
    nlohmann::json body = nlohmann::json::parse(got->body, nullptr, false);
    if (!body.is_object() || !body["status"]["conditions"].is_array()) return false;
    for (const nlohmann::json& c : body["status"]["conditions"]) {
      if (!c.is_object()) continue;
      std::string type = c.value("type", ""), status = c.value("status", "");
      // The names clash with another definition's, which waiting will not cure, so the server's
      // message is kept to end the wait early.
      if (type == "NamesAccepted" && status == "False") problem = c.value("message", "");
      if (type == "Established" && status == "True") return true;
    }
    return false;
  };
  auto no_problem = [&] { return problem.empty(); };
  if (Status s = WaitUntil("waiting for " + name + " to be Established", established, no_problem,
                           kCrdTimeout);
      !s.ok()) {
    // When `problem` is set, WaitUntil's message speaks of an exited process, which is not what
    // happened, so the server's reason replaces it.
    return problem.empty() ? s : Status::Error(name + ": names not accepted: " + problem);
  }
  // Established can precede the endpoints answering by a moment.
  return WaitCrdServed(client, crd);
}

Status TestCluster::StartWatchdog() {
  // Should this process die without tearing down, the kernel kills the
  // servers (parent-death signal); this shell notices the closed pipe, drops
  // etcd's data and says where the logs are.
  int fds[2];
  // Close-on-exec keeps the write end out of the servers started later. A copy held by one of them
  // would keep the pipe open, and the shell would not see the end of input when this process dies.
  if (pipe2(fds, O_CLOEXEC) != 0)
    return Status::Error(std::string("pipe: ") + std::strerror(errno));
  const char* script =
      "while read -r _; do :; done; rm -rf \"$1\"/etcd-data-*; "
      "echo \"test cluster: the test process died; server logs kept in $1\" >&2";
  ProcessSpec spec;
  // "sh" fills $0, so run_dir_ arrives as $1. Passed as an argument rather than pasted into the
  // script, it may contain spaces or quotes without being parsed as shell code.
  spec.argv = {"/bin/sh", "-c", script, "sh", run_dir_};
  spec.stdin_fd = fds[0];
  // Its own group, so a Ctrl-C aimed at the test does not stop it first; it
  // must outlive the test process, so not killed with it.
  spec.own_group = true;
  Result<pid_t> pid = StartProcess(spec);
  // This process needs only the write end, whether or not the shell started.
  close(fds[0]);
  if (!pid.ok()) {
    close(fds[1]);
    return pid.status();
  }
  watchdog_pid_ = *pid;
  // Kept open for the cluster's lifetime and not written to here; its closing is the signal.
  watchdog_fd_ = fds[1];
  return Status();
}

void TestCluster::StopWatchdog() {
  if (watchdog_pid_ > 0) {
    // Killed before the pipe is closed: closing it first would wake the shell, which would then
    // report that the test process died. waitpid reaps it so no zombie remains.
    kill(watchdog_pid_, SIGKILL);
    waitpid(watchdog_pid_, nullptr, 0);
    watchdog_pid_ = -1;
  }
  if (watchdog_fd_ >= 0) {
    close(watchdog_fd_);
    watchdog_fd_ = -1;
  }
}

void TestCluster::Stop(bool keep_logs) {
  // Makes repeated calls harmless, so the destructor can follow an explicit Stop, and ignores
  // calls from forked children.
  if (stopped_ || getpid() != owner_pid_) return;
  stopped_ = true;
  // The API server goes first because it depends on etcd. The watchdog goes last, so it still
  // cleans up if this process dies while the servers are stopping.
  apiserver_.Stop();
  etcd_.Stop();
  StopWatchdog();
  if (run_dir_.empty()) return;
  std::error_code ec;
  if (keep_logs) {
    // Only etcd's data, such as etcd-data-1, is dropped; certificates, user files and logs stay
    // for inspection. Errors go into `ec` and are ignored, as cleanup is best effort.
    for (const auto& entry : fs::directory_iterator(run_dir_, ec)) {
      if (entry.path().filename().string().starts_with("etcd-data-")) fs::remove_all(entry, ec);
    }
    std::fprintf(stderr, "test cluster: server logs kept in %s (etcd.log, kube-apiserver.log)\n",
                 run_dir_.c_str());
  } else {
    fs::remove_all(run_dir_, ec);
  }
}

}  // namespace test::cluster
