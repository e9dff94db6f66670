// Starts a test cluster, prints its admin kubeconfig path and keeps it up
// until standard input ends (for the list benchmark).

#include <iostream>
#include <string>

#include "test/cluster/cluster.h"

int main() {
  auto c = test::cluster::TestCluster::Get();
  if (!c.ok()) {
    std::cerr << c.status().message() << "\n";
    return 1;
  }
  std::cout << (*c)->admin_kubeconfig_path() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*c)->Stop(false);
  return 0;
}
