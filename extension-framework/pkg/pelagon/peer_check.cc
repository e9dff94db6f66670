/*
 * Verifies a server's certificate chain with OpenSSL against configured CA bundles and reports the
 * verdict to gRPC. For each handshake the verifier class hands the PEM chain and target name to
 * the check, which parses the chain, loads the bundles into a fresh store, runs the X.509
 * verification with the server name bound to it, and finally inspects the keys of the chain that
 * was built. The first failing step ends the check. Nothing is cached between handshakes, so the
 * options are the only state the verifier holds.
 */
#include "extension-framework/pkg/pelagon/peer_check.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/tls/pem.h"
#include "platform/tls/verify.h"

namespace extension_framework::pkg::pelagon {
namespace {

using platform::Status;
using platform::tls::X509Ptr;

// Puts the cause in a log field but joins it to the message in the status: "invalid TLS config"
// with "no CA bundle provided" returns "invalid TLS config: no CA bundle provided".
Status Fail(const TlsOptions& opts, const std::string& message, const std::string& cause) {
  opts.log.WithField("error", cause).Error(message);
  return Status::Wrap(message + ": ", Status::Error(cause));
}

struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxDeleter {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
// Frees only the stack, not its certificates: they remain owned by the X509Ptr elements and would
// otherwise be freed twice.
struct StackDeleter {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

// Reads the whole file; on failure sets `err` to a text naming the path.
bool ReadFile(const std::string& path, std::string* out, std::string* err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *err = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    *err = "read " + path + ": " + std::strerror(errno);
    return false;
  }
  *out = ss.str();
  return true;
}

// The host part of "host", "host:port" or "[v6]:port".
std::string HostOf(std::string_view name) {
  if (!name.empty() && name.front() == '[') {
    // "[::1]:443" has its bracket at index 4, so three characters from index 1 give "::1".
    size_t close = name.find(']');
    if (close != std::string_view::npos) return std::string(name.substr(1, close - 1));
  }
  size_t colon = name.rfind(':');
  // Only a single colon separates a port: "localhost:443" becomes "localhost", while a bare "::1"
  // has several and is returned whole.
  if (colon != std::string_view::npos && name.find(':') == colon) {
    return std::string(name.substr(0, colon));
  }
  return std::string(name);
}

// Returns how many certificates the store accepted; callers treat zero as a failed bundle. The
// store takes its own references, so `certs` may be a temporary.
int AddAll(X509_STORE* store, const std::vector<X509Ptr>& certs) {
  int added = 0;
  for (const X509Ptr& c : certs) {
    if (X509_STORE_add_cert(store, c.get()) == 1) ++added;
  }
  // OpenSSL's error queue belongs to the thread; entries left by a refused certificate could be
  // mistaken for a failure of a later TLS call.
  ERR_clear_error();
  return added;
}

class PeerVerifier : public grpc::experimental::ExternalCertificateVerifier {
 public:
  explicit PeerVerifier(TlsOptions opts) : opts_(std::move(opts)) {}

  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
              std::function<void(grpc::Status)>, grpc::Status* sync_status) override {
    const grpc::string_ref chain = request->peer_cert_full_chain();
    const grpc::string_ref target = request->target_name();
    Status st = VerifyPeerChain(opts_, std::string_view(chain.data(), chain.size()),
                                std::string_view(target.data(), target.size()));
    *sync_status =
        st.ok() ? grpc::Status::OK : grpc::Status(grpc::StatusCode::UNAUTHENTICATED, st.message());
    // True tells gRPC that the check finished synchronously and `sync_status` holds the verdict,
    // which is why the callback is never invoked and Cancel has nothing to stop.
    return true;
  }

  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

 private:
  TlsOptions opts_;
};

}  // namespace

bool ReadCABundle(const TlsOptions& opts, std::string* bundle, std::string* err) {
  if (opts.ca_bundle_file_path.empty()) {
    *bundle = opts.ca_bundle_pem;
    return true;
  }
  return ReadFile(opts.ca_bundle_file_path, bundle, err);
}

Status VerifyPeerChain(const TlsOptions& opts, std::string_view chain_pem,
                       std::string_view server_name) {
  std::vector<X509Ptr> peer = platform::tls::ParseCertificates(chain_pem);
  if (peer.empty()) {
    return Fail(opts, "cannot verify the TLS connection", "no peer certificates received");
  }
  const std::string host = HostOf(server_name);

  std::string bundle;
  if (std::string err; !ReadCABundle(opts, &bundle, &err)) {
    return Fail(opts, "read QALM Root CA from file", err);
  }
  // Catches only the case where neither source is set. An empty file at a configured path passes
  // here and fails below, when no certificate can be added.
  if (opts.ca_bundle_file_path.empty() && bundle.empty()) {
    return Fail(opts, "invalid TLS config", "no CA bundle provided");
  }

  // A new store holds no system roots, so trust comes from the two bundles alone.
  std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
  if (!opts.proxy_bundle_pem.empty() &&
      AddAll(store.get(), platform::tls::ParseCertificates(opts.proxy_bundle_pem)) == 0) {
    return Fail(opts, "invalid proxy config",
                "failed to add proxy root CA bundle to the cert pool");
  }
  if (AddAll(store.get(), platform::tls::ParseCertificates(bundle)) == 0) {
    return Fail(opts, "invalid QALM TLS config",
                "failed to add QALM root CA bundle to the cert pool");
  }

  std::unique_ptr<STACK_OF(X509), StackDeleter> intermediates(sk_X509_new_null());
  // Starts at 1 because the leaf at index 0 is the certificate being verified. These are helpers
  // for building the chain, not trust anchors. The push takes no reference, so `peer` must outlive
  // the stack and the context.
  for (size_t i = 1; i < peer.size(); ++i) sk_X509_push(intermediates.get(), peer[i].get());

  std::unique_ptr<X509_STORE_CTX, StoreCtxDeleter> ctx(X509_STORE_CTX_new());
  if (X509_STORE_CTX_init(ctx.get(), store.get(), peer.front().get(), intermediates.get()) != 1) {
    ERR_clear_error();
    return Fail(opts, "verify TLS connection", "cannot initialise the chain check");
  }
  // Every certificate of the bundles is a trust anchor: a bundle that holds
  // only an intermediate must verify the leaves it issued.
  X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx.get()), X509_V_FLAG_PARTIAL_CHAIN);
  // The name check must be set before X509_verify_cert, which evaluates it together with the
  // chain.
  if (Status st = platform::tls::SetServerChecks(ctx.get(), host); !st.ok()) {
    return Fail(opts, "verify TLS connection",
                std::string(st.message()) + " (\"" + std::string(server_name) + "\")");
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    const int code = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    std::string cause = std::string("x509: ") + X509_verify_cert_error_string(code);
    if (code == X509_V_ERR_HOSTNAME_MISMATCH || code == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      cause += " (" + host + ")";
    }
    return Fail(opts, "verify TLS connection", cause);
  }
  // Runs after verification because the context has a built chain only then. A non-empty result is
  // the text of the refusal and becomes the cause.
  if (std::string key = platform::tls::DisallowedChainKey(X509_STORE_CTX_get0_chain(ctx.get()));
      !key.empty()) {
    return Fail(opts, "verify TLS connection", key);
  }
  return Status();
}

std::shared_ptr<grpc::experimental::CertificateVerifier> NewPeerVerifier(TlsOptions opts) {
  return grpc::experimental::ExternalCertificateVerifier::Create<PeerVerifier>(std::move(opts));
}

}  // namespace extension_framework::pkg::pelagon
