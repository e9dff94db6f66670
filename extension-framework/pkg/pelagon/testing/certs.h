#ifndef EXTENSION_FRAMEWORK_PKG_PELAGON_TESTING_CERTS_H_
#define EXTENSION_FRAMEWORK_PKG_PELAGON_TESTING_CERTS_H_

// Throw-away certificate chains for tests: a root, an intermediate signed by
// it, and leaves signed by the intermediate, all on P-256 keys.

#include <chrono>
#include <string>
#include <vector>

namespace extension_framework::pkg::pelagon::testing {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

struct LeafOptions {
  std::vector<std::string> dns_names = {"localhost"};
  std::vector<std::string> ip_addresses = {"127.0.0.1"};
  // Validity relative to now.
  std::chrono::seconds not_before = std::chrono::seconds(-3600);
  std::chrono::seconds not_after = std::chrono::seconds(24 * 3600);
  bool server_auth = true;
};

class TestCA {
 public:
  // A new root and intermediate whose subjects start with `name`.
  explicit TestCA(const std::string& name);
  const KeyPair& root() const { return root_; }
  const KeyPair& intermediate() const { return intermediate_; }
  // A leaf signed by the intermediate.
  KeyPair Leaf(const LeafOptions& opts = {}) const;
  // Leaf then intermediate, as a server presents them.
  std::string Chain(const KeyPair& leaf) const { return leaf.cert_pem + intermediate_.cert_pem; }

 private:
  KeyPair root_;
  KeyPair intermediate_;
};

}  // namespace extension_framework::pkg::pelagon::testing

#endif  // EXTENSION_FRAMEWORK_PKG_PELAGON_TESTING_CERTS_H_
