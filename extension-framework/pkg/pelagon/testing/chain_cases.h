#ifndef EXTENSION_FRAMEWORK_PKG_PELAGON_TESTING_CHAIN_CASES_H_
#define EXTENSION_FRAMEWORK_PKG_PELAGON_TESTING_CHAIN_CASES_H_

// Certificate chains a server may present, with what the process's server
// checks make of each: run against the control plane's peer check and
// against the TLS connection to an HTTPS proxy, which follow one policy.

#include <string>
#include <vector>

#include "test/controlplane/certs.h"

namespace extension_framework::pkg::pelagon::testing {

// How a case applies to the proxy's connection, which is checked by the
// handshake itself and trusts its roots as roots only.
enum class OverProxy {
  // Refused for the same cause (or accepted).
  kSame,
  // Refused, by the handshake before the chain is judged: the policy's
  // signature schemes and groups leave the server no way to use its key.
  kRefusedInHandshake,
  // Not a case of that connection (the bundle's trust anchors, no chain).
  kNotApplicable,
};

struct ChainCase {
  const char* name;
  // The leaf's key pair (the chain's first certificate) and the chain.
  test::controlplane::KeyPair leaf;
  std::string chain;
  std::string server_name;
  // The peer check's whole message; "" for success.
  std::string want;
  OverProxy over_proxy = OverProxy::kSame;
  // The control plane's bundle ("" for the root of `ca`) and the proxy's.
  std::string bundle = "";
  std::string proxy_bundle = "";
};

// The cases for servers whose certificates `ca` issues (`proxy` is
// another CA, `other` one trusted by nobody).
inline std::vector<ChainCase> ChainCases(const test::controlplane::TestCA& ca,
                                         const test::controlplane::TestCA& proxy,
                                         const test::controlplane::TestCA& other) {
  using test::controlplane::CertOptions;
  using test::controlplane::KeyPair;
  using test::controlplane::LocalhostLeaf;
  CertOptions expired = LocalhostLeaf();
  expired.not_before = std::chrono::seconds(-7200);
  expired.not_after = std::chrono::seconds(-3600);
  CertOptions client_only = LocalhostLeaf();
  client_only.server_auth = false;
  // What the TLS policy allows: RSA of 2048 bits and more, P-256 and P-384,
  // SHA-256 and stronger signatures; anything weaker fails.
  auto with_key = [](const std::string& key, const std::string& digest = "SHA256") {
    CertOptions o = LocalhostLeaf();
    o.key = key;
    o.digest = digest;
    return o;
  };
  CertOptions cn_only = LocalhostLeaf();
  cn_only.dns_names.clear();
  cn_only.ip_addresses.clear();
  auto named = [](const std::string& dns_name) {
    CertOptions o = LocalhostLeaf();
    o.common_name = dns_name;
    o.dns_names = {dns_name};
    o.ip_addresses.clear();
    return o;
  };
  const KeyPair leaf = ca.Leaf();
  const KeyPair wildcard = ca.Leaf(named("*.example.com"));
  const KeyPair partial = ca.Leaf(named("c*.example.com"));
  const KeyPair inner = ca.Leaf(named("a.*.example.com"));
  const KeyPair foreign = other.Leaf();
  const KeyPair proxy_leaf = proxy.Leaf();
  const std::string mismatch = "verify TLS connection: x509: hostname mismatch";
  auto leaf_of = [&ca](const CertOptions& o) { return ca.Leaf(o); };
  const KeyPair expired_leaf = leaf_of(expired);
  const KeyPair client_leaf = leaf_of(client_only);
  const KeyPair rsa2048 = leaf_of(with_key("RSA-2048"));
  const KeyPair p384 = leaf_of(with_key("P-384", "SHA384"));
  const KeyPair sha1 = leaf_of(with_key("P-256", "SHA1"));
  const KeyPair rsa1024 = leaf_of(with_key("RSA-1024"));
  const KeyPair k256 = leaf_of(with_key("secp256k1"));
  const KeyPair ed25519 = leaf_of(with_key("ED25519"));
  const KeyPair cn = leaf_of(cn_only);
  CertOptions proxy_k256_options = with_key("secp256k1");
  const KeyPair proxy_k256 = proxy.Leaf(proxy_k256_options);
  const KeyPair proxy_sha1 = proxy.Leaf(with_key("P-256", "SHA1"));
  // anyExtendedKeyUsage makes a certificate good for a server, on the leaf
  // and on an intermediate; an intermediate for clients only is not.
  CertOptions any_usage = LocalhostLeaf();
  any_usage.extended_key_usage = "anyExtendedKeyUsage";
  const KeyPair any_usage_leaf = leaf_of(any_usage);
  auto issuer_for = [&ca](const std::string& usage) {
    CertOptions o;
    o.common_name = "cp " + usage + " intermediate";
    o.extended_key_usage = usage;
    return ca.WithIntermediate(o);
  };
  const test::controlplane::TestCA any_usage_ca = issuer_for("anyExtendedKeyUsage");
  const KeyPair under_any_usage = any_usage_ca.Leaf();
  const test::controlplane::TestCA client_ca = issuer_for("clientAuth");
  const KeyPair under_client_ca = client_ca.Leaf();
  const KeyPair cp = ca.Leaf(named("cp.example"));
  const KeyPair cp_dot = ca.Leaf(named("cp.example."));
  return {
      {"leaf and intermediate against root", leaf, ca.Chain(leaf), "localhost:443", ""},
      {"ip address", leaf, ca.Chain(leaf), "127.0.0.1:1", ""},
      {"leaf without intermediate", leaf, leaf.cert_pem, "localhost",
       "verify TLS connection: x509: unable to get local issuer certificate"},
      {"wrong name", leaf, ca.Chain(leaf), "other.example:443", mismatch + " (other.example)"},
      {"expired leaf", expired_leaf, ca.Chain(expired_leaf), "localhost",
       "verify TLS connection: x509: certificate has expired"},
      {"client-auth leaf", client_leaf, ca.Chain(client_leaf), "localhost",
       "verify TLS connection: x509: unsuitable certificate purpose"},
      {"leaf for any extended key usage only", any_usage_leaf, ca.Chain(any_usage_leaf),
       "localhost", ""},
      {"intermediate for any extended key usage only", under_any_usage,
       any_usage_ca.Chain(under_any_usage), "localhost", ""},
      {"intermediate for client authentication only", under_client_ca,
       client_ca.Chain(under_client_ca), "localhost",
       "verify TLS connection: x509: unsuitable certificate purpose"},
      {"no certificates",
       {},
       "",
       "localhost",
       "cannot verify the TLS connection: no peer certificates received",
       OverProxy::kNotApplicable},
      {"other CA", foreign, other.Chain(foreign), "localhost",
       "verify TLS connection: x509: unable to get local issuer certificate"},
      {"bundle of the intermediate alone", leaf, leaf.cert_pem, "localhost", "",
       OverProxy::kNotApplicable, ca.intermediate().cert_pem},
      {"bundle of the intermediate alone, chain sent", leaf, ca.Chain(leaf), "localhost", "",
       OverProxy::kNotApplicable, ca.intermediate().cert_pem},
      {"proxy bundle of the intermediate alone", proxy_leaf, proxy_leaf.cert_pem, "localhost", "",
       OverProxy::kNotApplicable, "", proxy.intermediate().cert_pem},
      {"intermediate of another CA", leaf, leaf.cert_pem, "localhost",
       "verify TLS connection: x509: unable to get local issuer certificate",
       OverProxy::kNotApplicable, proxy.intermediate().cert_pem},
      {"RSA-2048 leaf", rsa2048, ca.Chain(rsa2048), "localhost", ""},
      {"P-384 leaf signed with SHA-384", p384, ca.Chain(p384), "localhost", ""},
      {"SHA-1-signed leaf", sha1, ca.Chain(sha1), "localhost",
       "verify TLS connection: x509: CA signature digest algorithm too weak"},
      {"RSA-1024 leaf", rsa1024, ca.Chain(rsa1024), "localhost",
       "verify TLS connection: x509: EE certificate key too weak"},
      {"secp256k1 leaf", k256, ca.Chain(k256), "localhost",
       "verify TLS connection: x509: key not allowed by the TLS policy: EC secp256k1 "
       "(/CN=localhost)",
       OverProxy::kRefusedInHandshake},
      {"Ed25519 leaf", ed25519, ca.Chain(ed25519), "localhost",
       "verify TLS connection: x509: key not allowed by the TLS policy: ED25519 "
       "(/CN=localhost)",
       OverProxy::kRefusedInHandshake},
      {"secp256k1 leaf under the proxy's CA", proxy_k256, proxy.Chain(proxy_k256), "localhost",
       "verify TLS connection: x509: key not allowed by the TLS policy: EC secp256k1 "
       "(/CN=localhost)",
       OverProxy::kNotApplicable, "", proxy.root().cert_pem},
      {"SHA-1-signed leaf under the proxy's CA", proxy_sha1, proxy.Chain(proxy_sha1), "localhost",
       "verify TLS connection: x509: CA signature digest algorithm too weak",
       OverProxy::kNotApplicable, "", proxy.root().cert_pem},
      {"empty host", leaf, ca.Chain(leaf), ":443",
       "verify TLS connection: no server name to check the certificate against (\":443\")"},
      {"empty bracketed host", leaf, ca.Chain(leaf), "[]:443",
       "verify TLS connection: no server name to check the certificate against (\"[]:443\")"},
      {"no server name", leaf, ca.Chain(leaf), "",
       "verify TLS connection: no server name to check the certificate against (\"\")"},
      {"matching CN without subject alternative names", cn, ca.Chain(cn), "localhost",
       mismatch + " (localhost)"},
      // A wildcard stands for one whole left-most label, nothing less and
      // nothing more.
      {"wildcard for one label", wildcard, ca.Chain(wildcard), "a.example.com", ""},
      {"wildcard for two labels", wildcard, ca.Chain(wildcard), "a.b.example.com",
       mismatch + " (a.b.example.com)"},
      {"wildcard for no label", wildcard, ca.Chain(wildcard), "example.com",
       mismatch + " (example.com)"},
      {"partial wildcard", partial, ca.Chain(partial), "cp.example.com",
       mismatch + " (cp.example.com)"},
      {"wildcard inside the name", inner, ca.Chain(inner), "a.b.example.com",
       mismatch + " (a.b.example.com)"},
      // A host's one trailing dot names the same host; a name written with
      // the dot matches only a host written with it.
      {"host with a trailing dot", cp, ca.Chain(cp), "cp.example.:443", ""},
      {"host with a trailing dot under a wildcard", wildcard, ca.Chain(wildcard), "a.example.com.",
       ""},
      {"host with two trailing dots", cp, ca.Chain(cp), "cp.example..:443",
       mismatch + " (cp.example..)"},
      {"name with a trailing dot, host without", cp_dot, ca.Chain(cp_dot), "cp.example",
       mismatch + " (cp.example)"},
      {"name and host with a trailing dot", cp_dot, ca.Chain(cp_dot), "cp.example.", ""},
  };
}

}  // namespace extension_framework::pkg::pelagon::testing

#endif  // EXTENSION_FRAMEWORK_PKG_PELAGON_TESTING_CHAIN_CASES_H_
