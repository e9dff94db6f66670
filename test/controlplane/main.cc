// controlplane-server: the local control plane as a process, for the local
// demo. It makes a fresh certificate chain, writes the root CA to
// <dir>/ca.pem, serves on 127.0.0.1 and runs until SIGINT or SIGTERM.
//
//   controlplane-server --dir DIR [--port N] [--feature NAME=VALUE]...

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "test/controlplane/certs.h"
#include "test/controlplane/server.h"

namespace {

int Usage() {
  std::cerr << "usage: controlplane-server --dir DIR [--port N] [--feature NAME=VALUE]...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int port = 0;
  std::vector<qalm::agent::v1alpha1::feature::Feature> features;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (arg == "--dir") {
      dir = value;
    } else if (arg == "--port") {
      try {
        port = std::stoi(value);
      } catch (...) {
        return Usage();
      }
    } else if (arg == "--feature") {
      auto eq = value.find('=');
      if (eq == std::string::npos) return Usage();
      qalm::agent::v1alpha1::feature::Feature f;
      f.mutable_full_name()->set_name(value.substr(0, eq));
      f.mutable_spec()->set_value(value.substr(eq + 1));
      features.push_back(f);
    } else {
      return Usage();
    }
  }
  if (dir.empty()) return Usage();

  auto pki = test::controlplane::GenerateTestPki();
  if (!pki.ok()) {
    std::cerr << "certificates: " << pki.status().message() << "\n";
    return 1;
  }
  std::ofstream(dir + "/ca.pem") << pki->root.cert_pem;

  // Block the signals before any thread starts so that sigwait gets them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  test::controlplane::ControlPlaneServer server(
      {pki->ServerChainPem(), pki->leaf.key_pem, "", port});
  server.SetFeatures(features);
  auto s = server.Start();
  if (!s.ok()) {
    std::cerr << s.message() << "\n";
    return 1;
  }
  std::cout << server.address() << " (server name controlplane.test, CA " << dir << "/ca.pem)"
            << std::endl;
  int sig = 0;
  sigwait(&signals, &sig);
  server.Stop();
  return 0;
}
