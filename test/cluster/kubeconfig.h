#ifndef TEST_CLUSTER_KUBECONFIG_H_
#define TEST_CLUSTER_KUBECONFIG_H_

// Kubeconfig files for the test cluster's users.

#include <string>

namespace test::cluster {

// A kubeconfig (YAML) with one cluster, one user and one current context; the
// CA, client certificate and key are embedded as *-data fields.
std::string KubeconfigYaml(const std::string& server_url, const std::string& ca_pem,
                           const std::string& user_name, const std::string& cert_pem,
                           const std::string& key_pem);

}  // namespace test::cluster

#endif  // TEST_CLUSTER_KUBECONFIG_H_
