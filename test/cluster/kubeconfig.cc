/*
 * Builds a kubeconfig as a YAML tree in which the context ties the cluster and user entries
 * together by name.
 */
#include "test/cluster/kubeconfig.h"

#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <string_view>

namespace test::cluster {
namespace {

std::string Base64(std::string_view data) {
  // Base64 turns every 3 bytes, or a rest of 1 or 2, into 4 characters: 4 bytes give 4 * ((4 + 2)
  // / 3) = 8.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  // The encoder also writes a null byte after the text, which lands on the string's own
  // terminator; the returned count leaves it out.
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string KubeconfigYaml(const std::string& server_url, const std::string& ca_pem,
                           const std::string& user_name, const std::string& cert_pem,
                           const std::string& key_pem) {
  constexpr const char* kName = "test-cluster";
  // Built as a tree and emitted, so a user name cannot change the structure.
  YAML::Node config;
  config["apiVersion"] = "v1";
  config["kind"] = "Config";
  YAML::Node cluster;
  cluster["name"] = kName;
  cluster["cluster"]["server"] = server_url;
  cluster["cluster"]["certificate-authority-data"] = Base64(ca_pem);
  config["clusters"].push_back(cluster);
  YAML::Node user;
  user["name"] = user_name;
  user["user"]["client-certificate-data"] = Base64(cert_pem);
  user["user"]["client-key-data"] = Base64(key_pem);
  config["users"].push_back(user);
  YAML::Node context;
  context["name"] = kName;
  // This name and the user name below must equal those of the entries above, or the context would
  // point at nothing.
  context["context"]["cluster"] = kName;
  context["context"]["user"] = user_name;
  config["contexts"].push_back(context);
  config["current-context"] = kName;
  YAML::Emitter out;
  out << config;
  return std::string(out.c_str()) + "\n";
}

}  // namespace test::cluster
