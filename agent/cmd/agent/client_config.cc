#include "agent/cmd/agent/client_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agent/cmd/agent/config.h"

namespace agent::cmd::agent {
namespace {

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Why `path` is not a kubeconfig file to read: the system's reason, or that
// it is not a regular file.
std::string WhyNotFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  return "not a regular file";
}

}  // namespace

platform::Result<std::string> FindClientConfig(std::string_view kubeconfig_option) {
  if (!kubeconfig_option.empty()) {
    std::string path(kubeconfig_option);
    if (IsFile(path)) return path;
    return platform::Status::Error("--kubeconfig " + path + ": " + WhyNotFile(path));
  }
  if (std::string list = Env("KUBECONFIG"); !list.empty()) {
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      std::string path = list.substr(start, end - start);
      if (!path.empty() && IsFile(path)) return path;
      start = end + 1;
    }
    return platform::Status::Error("no file of KUBECONFIG exists (KUBECONFIG=" + list + ")");
  }
  if (!Env("KUBERNETES_SERVICE_HOST").empty() && !Env("KUBERNETES_SERVICE_PORT").empty() &&
      IsFile("/var/run/secrets/kubernetes.io/serviceaccount/token")) {
    return std::string("in-cluster");
  }
  if (std::string home = Env("HOME"); !home.empty() && IsFile(home + "/.kube/config")) {
    return home + "/.kube/config";
  }
  return platform::Status::Error(
      "invalid configuration: no configuration has been provided (tried --kubeconfig, "
      "KUBECONFIG, the in-cluster service account and $HOME/.kube/config)");
}

}  // namespace agent::cmd::agent
