#include "platform/kube/config.h"

#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/kube/base64.h"
#include "platform/strings/strings.h"

namespace platform::kube {

namespace {

namespace fs = std::filesystem;
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error("open " + path + ": no such file or unreadable");
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Status::Error("read " + path + ": I/O error");
  return ss.str();
}

// One named entry of a kubeconfig with the directory of its file.
struct Entry {
  YAML::Node node;
  std::string base_dir;
};

struct Merged {
  std::map<std::string, Entry> clusters, users, contexts;
  std::string current_context;
};

std::string Str(const YAML::Node& n, const char* key) {
  if (!n || !n.IsMap() || !n[key] || !n[key].IsScalar()) return "";
  return n[key].as<std::string>();
}

std::string Resolve(const std::string& path, const std::string& base_dir) {
  if (path.empty() || fs::path(path).is_absolute() || base_dir.empty()) return path;
  return (fs::path(base_dir) / path).lexically_normal().string();
}

Status AddFile(const std::string& text, const std::string& base_dir, Merged* m) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Status::Error(std::string("parsing kubeconfig: ") + e.what());
  }
  if (!root || root.IsNull()) return Status();
  if (!root.IsMap()) return Status::Error("parsing kubeconfig: not a mapping");
  auto add = [&](const char* list_key, const char* item_key,
                 std::map<std::string, Entry>* out) -> Status {
    YAML::Node list = root[list_key];
    if (!list || list.IsNull()) return Status();
    if (!list.IsSequence()) {
      return Status::Error(std::string("parsing kubeconfig: ") + list_key + " is not a list");
    }
    for (const auto& item : list) {
      std::string name = Str(item, "name");
      if (name.empty()) continue;
      // The first file that names an entry wins.
      if (out->count(name)) continue;
      // A missing member is an invalid node, which the library refuses to
      // assign: keep a null one instead.
      const YAML::Node value = item[item_key];
      out->emplace(name, Entry{value.IsDefined() ? value : YAML::Node(), base_dir});
    }
    return Status();
  };
  if (Status s = add("clusters", "cluster", &m->clusters); !s.ok()) return s;
  if (Status s = add("users", "user", &m->users); !s.ok()) return s;
  if (Status s = add("contexts", "context", &m->contexts); !s.ok()) return s;
  if (m->current_context.empty()) m->current_context = Str(root, "current-context");
  return Status();
}

Result<std::string> DataOrFile(const YAML::Node& n, const char* data_key, const char* file_key,
                               const std::string& base_dir, std::string* file_out) {
  std::string data = Str(n, data_key);
  if (!data.empty()) {
    auto dec = Base64Decode(data);
    if (!dec.ok()) return Status::Wrap(std::string("decoding ") + data_key + ": ", dec.status());
    return *dec;
  }
  *file_out = Resolve(Str(n, file_key), base_dir);
  return std::string();
}

Result<ClientConfig> Build(const Merged& m, const std::string& source) {
  if (m.current_context.empty()) {
    return Status::Error("invalid configuration: no current context is set in " + source);
  }
  auto ctx_it = m.contexts.find(m.current_context);
  if (ctx_it == m.contexts.end()) {
    return Status::Error("invalid configuration: context \"" + m.current_context +
                         "\" does not exist");
  }
  const YAML::Node& ctx = ctx_it->second.node;
  std::string cluster_name = Str(ctx, "cluster");
  std::string user_name = Str(ctx, "user");
  auto cl_it = m.clusters.find(cluster_name);
  if (cl_it == m.clusters.end()) {
    return Status::Error("invalid configuration: cluster \"" + cluster_name + "\" of context \"" +
                         m.current_context + "\" does not exist");
  }
  ClientConfig c;
  c.source = source;
  const YAML::Node& cl = cl_it->second.node;
  const std::string& cl_dir = cl_it->second.base_dir;
  c.host = Str(cl, "server");
  if (c.host.empty())
    return Status::Error("invalid configuration: no server found for cluster \"" + cluster_name +
                         "\"");
  c.tls_server_name = Str(cl, "tls-server-name");
  c.insecure_skip_tls_verify = Str(cl, "insecure-skip-tls-verify") == "true";
  if (!Str(cl, "proxy-url").empty()) {
    return Status::Error("invalid configuration: proxy-url of cluster \"" + cluster_name +
                         "\" is not supported");
  }
  auto ca =
      DataOrFile(cl, "certificate-authority-data", "certificate-authority", cl_dir, &c.ca_file);
  if (!ca.ok()) return ca.status();
  c.ca_data = *ca;
  if (!user_name.empty()) {
    auto u_it = m.users.find(user_name);
    if (u_it == m.users.end()) {
      return Status::Error("invalid configuration: user \"" + user_name + "\" does not exist");
    }
    const YAML::Node& u = u_it->second.node;
    const std::string& u_dir = u_it->second.base_dir;
    if (u && u.IsMap() && u["exec"] && !u["exec"].IsNull()) {
      return Status::Error("user \"" + user_name +
                           "\": exec credential plugins are not supported; use a token, a "
                           "token file or a client certificate");
    }
    if (u && u.IsMap() && u["auth-provider"] && !u["auth-provider"].IsNull()) {
      return Status::Error("user \"" + user_name +
                           "\": auth providers are not supported; use a token, a token file or "
                           "a client certificate");
    }
    if (!Str(u, "username").empty() || !Str(u, "password").empty()) {
      return Status::Error("user \"" + user_name + "\": basic authentication is not supported");
    }
    c.bearer_token = Str(u, "token");
    std::string token_file = Resolve(Str(u, "tokenFile"), u_dir);
    if (c.bearer_token.empty() && !token_file.empty()) {
      c.token_file = std::make_shared<TokenFile>(token_file);
    }
    auto cert = DataOrFile(u, "client-certificate-data", "client-certificate", u_dir, &c.cert_file);
    if (!cert.ok()) return cert.status();
    c.cert_data = *cert;
    auto key = DataOrFile(u, "client-key-data", "client-key", u_dir, &c.key_file);
    if (!key.ok()) return key.status();
    c.key_data = *key;
  }
  return c;
}

}  // namespace

TokenFile::TokenFile(std::string path, std::chrono::steady_clock::duration refresh)
    : path_(std::move(path)), refresh_(refresh) {}

Result<std::string> TokenFile::Token() {
  std::lock_guard<std::mutex> l(mu_);
  auto now = std::chrono::steady_clock::now();
  if (read_at_ && now - *read_at_ < refresh_) return token_;
  auto r = ReadFile(path_);
  if (!r.ok()) {
    // Keep serving the last good token while the file is briefly absent
    // during a rotation.
    if (read_at_) return token_;
    return Status::Wrap("reading token file: ", r.status());
  }
  token_ = strings::Trim(*r);
  read_at_ = now;
  return token_;
}

Result<std::string> ClientConfig::BearerToken() const {
  if (!bearer_token.empty()) return bearer_token;
  if (token_file) return token_file->Token();
  return std::string();
}

Result<ClientConfig> LoadKubeconfigText(const std::string& text, const std::string& base_dir) {
  Merged m;
  if (Status s = AddFile(text, base_dir, &m); !s.ok()) return s;
  return Build(m, "kubeconfig");
}

Result<ClientConfig> LoadKubeconfigFiles(const std::vector<std::string>& paths) {
  Merged m;
  std::string source;
  bool any = false;
  for (const std::string& p : paths) {
    if (p.empty()) continue;
    std::error_code ec;
    // Missing entries of the KUBECONFIG list are skipped, like kubectl does.
    if (!fs::exists(p, ec)) continue;
    auto text = ReadFile(p);
    if (!text.ok()) return text.status();
    if (Status s = AddFile(*text, fs::absolute(p).parent_path().string(), &m); !s.ok()) {
      return Status::Wrap(p + ": ", s);
    }
    if (!any) source = p;
    any = true;
  }
  if (!any) return Status::Error("no kubeconfig file found");
  return Build(m, source);
}

Result<ClientConfig> LoadKubeconfigFile(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return Status::Error("kubeconfig " + path + " does not exist");
  return LoadKubeconfigFiles({path});
}

Result<ClientConfig> InClusterConfig(const std::string& sa_dir) {
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
  const char* port = std::getenv("KUBERNETES_SERVICE_PORT");
  if (host == nullptr || port == nullptr || *host == '\0' || *port == '\0') {
    return Status::Error(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
        "KUBERNETES_SERVICE_PORT must be defined");
  }
  ClientConfig c;
  c.source = "in-cluster";
  std::string h = host;
  // An IPv6 address needs brackets in a URL.
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  c.host = "https://" + h + ":" + port;
  c.token_file = std::make_shared<TokenFile>((fs::path(sa_dir) / "token").string());
  auto tok = c.token_file->Token();
  if (!tok.ok()) return tok.status();
  std::string ca = (fs::path(sa_dir) / "ca.crt").string();
  std::error_code ec;
  if (fs::exists(ca, ec)) {
    auto data = ReadFile(ca);
    if (!data.ok()) return data.status();
    c.ca_data = *data;
  }
  return c;
}

Result<ClientConfig> LoadClientConfig(const std::string& explicit_path) {
  if (!explicit_path.empty()) return LoadKubeconfigFile(explicit_path);
  if (const char* kc = std::getenv("KUBECONFIG"); kc != nullptr && *kc != '\0') {
    std::vector<std::string> paths;
    std::stringstream ss(kc);
    for (std::string p; std::getline(ss, p, ':');) paths.push_back(p);
    auto r = LoadKubeconfigFiles(paths);
    if (r.ok() || r.status().message() != "no kubeconfig file found") return r;
  }
  if (std::getenv("KUBERNETES_SERVICE_HOST") != nullptr) return InClusterConfig();
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    std::string p = (fs::path(home) / ".kube" / "config").string();
    std::error_code ec;
    if (fs::exists(p, ec)) return LoadKubeconfigFiles({p});
  }
  return Status::Error(
      "no Kubernetes configuration found: pass a kubeconfig, set KUBECONFIG or run in a pod");
}

}  // namespace platform::kube
