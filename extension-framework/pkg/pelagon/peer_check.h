#ifndef EXTENSION_FRAMEWORK_PKG_PELAGON_PEER_CHECK_H_
#define EXTENSION_FRAMEWORK_PKG_PELAGON_PEER_CHECK_H_

// The agent's own check of the control plane's certificate chain, run at
// every TLS handshake in place of the transport's: the CA bundle file is read
// again each time, so a rotated bundle needs no restart.

#include <grpcpp/security/tls_certificate_verifier.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/log/logger.h"
#include "platform/status/status.h"

namespace extension_framework::pkg::pelagon {

// Inputs of the peer check.
struct TlsOptions {
  // Path of the control-plane CA bundle; read at every check when set.
  std::string ca_bundle_file_path;
  // The bundle itself, used when no path is set.
  std::string ca_bundle_pem;
  // The proxy's CA bundle, joined to the roots when non-empty.
  std::string proxy_bundle_pem;
  platform::log_::Logger log;
};

// The control-plane CA bundle `opts` names: the file's text, read now, or
// the PEM given when no path is set. False when the file cannot be read,
// with `err` naming it.
bool ReadCABundle(const TlsOptions& opts, std::string* bundle, std::string* err);

// Checks `chain_pem` (the peer's certificates, leaf first, PEM) for
// `server_name` (a host, optionally with ":port", which is ignored). Each
// failure is logged at error level and returned as "message: cause".
platform::Status VerifyPeerChain(const TlsOptions& opts, std::string_view chain_pem,
                                 std::string_view server_name);

// The check as a gRPC certificate verifier (synchronous).
std::shared_ptr<grpc::experimental::CertificateVerifier> NewPeerVerifier(TlsOptions opts);

}  // namespace extension_framework::pkg::pelagon

#endif  // EXTENSION_FRAMEWORK_PKG_PELAGON_PEER_CHECK_H_
