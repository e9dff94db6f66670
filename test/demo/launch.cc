// cluster-launch: the test cluster as a process, for the local demo. Starts
// etcd and kube-apiserver, installs the CRDs, creates the objects, writes
// <dir>/kubeconfig (admin) and runs until SIGINT or SIGTERM, then stops both
// servers.
//
//   cluster-launch --dir DIR [--crd FILE]... [--object FILE]...
//
// Objects are YAML or JSON documents of any kind whose resource is the
// lower-case kind plus "s" (namespaces, configmaps, secrets, ...).

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "test/cluster/cluster.h"
#include "test/cluster/yaml_json.h"

namespace {

int Usage() {
  std::cerr << "usage: cluster-launch --dir DIR [--crd FILE]... [--object FILE]...\n";
  return 2;
}

// The collection path of `obj`: /api/v1 or /apis/<group>/<version>, its
// namespace when it has one, and the plural of its kind.
std::string CollectionPath(const nlohmann::json& obj) {
  std::string api_version = obj.value("apiVersion", "");
  std::string kind = obj.value("kind", "");
  std::string plural = kind;
  std::transform(plural.begin(), plural.end(), plural.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  plural += "s";
  std::string path =
      api_version.find('/') == std::string::npos ? "/api/" + api_version : "/apis/" + api_version;
  std::string ns;
  if (obj.contains("metadata")) ns = obj["metadata"].value("namespace", "");
  if (!ns.empty()) path += "/namespaces/" + ns;
  return path + "/" + plural;
}

platform::Status CreateObjects(test::cluster::TestCluster& cluster, const std::string& file) {
  std::ifstream in(file);
  if (!in) return platform::Status::Error("cannot read " + file);
  std::stringstream text;
  text << in.rdbuf();
  auto docs = test::cluster::ParseManifests(text.str());
  if (!docs.ok()) return platform::Status::Wrap(file + ": ", docs.status());
  auto client = cluster.AdminClient();
  for (const auto& doc : *docs) {
    std::string path = CollectionPath(doc);
    auto resp = client.Do("POST", path, doc.dump());
    if (!resp.ok()) return platform::Status::Wrap("POST " + path + ": ", resp.status());
    if (resp->status != 201 && resp->status != 409) {
      return platform::Status::Error("POST " + path + ": " + std::to_string(resp->status) + " " +
                                     resp->body);
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::vector<std::string> crds, objects;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (arg == "--dir") {
      dir = value;
    } else if (arg == "--crd") {
      crds.push_back(value);
    } else if (arg == "--object") {
      objects.push_back(value);
    } else {
      return Usage();
    }
  }
  if (dir.empty()) return Usage();

  // Block the signals before any thread starts so that sigwait gets them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto cluster = test::cluster::TestCluster::Get();
  if (!cluster.ok()) {
    std::cerr << "test cluster: " << cluster.status().message() << "\n";
    return 1;
  }
  auto fail = [&](const std::string& what, const platform::Status& s) {
    std::cerr << what << ": " << s.message() << "\n";
    (*cluster)->Stop(/*keep_logs=*/true);
    return 1;
  };
  if (!crds.empty()) {
    if (auto s = (*cluster)->InstallCRDs(crds); !s.ok()) return fail("installing CRDs", s);
  }
  for (const auto& file : objects) {
    if (auto s = CreateObjects(**cluster, file); !s.ok()) return fail("creating objects", s);
  }
  std::error_code ec;
  std::filesystem::copy_file((*cluster)->admin_kubeconfig_path(), dir + "/kubeconfig",
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return fail("writing the kubeconfig", platform::Status::Error(ec.message()));

  std::cout << "api server " << (*cluster)->server_url() << "\n"
            << "kubeconfig " << dir << "/kubeconfig\n"
            << "logs " << (*cluster)->run_dir() << "\n"
            << "ready" << std::endl;
  int sig = 0;
  sigwait(&signals, &sig);
  (*cluster)->Stop(/*keep_logs=*/false);
  return 0;
}
