#include "extension-framework/pkg/pelagon/peer_check.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/tls/pem.h"

namespace extension_framework::pkg::pelagon {
namespace {

using platform::Status;
using platform::tls::X509Ptr;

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
    size_t close = name.find(']');
    if (close != std::string_view::npos) return std::string(name.substr(1, close - 1));
  }
  size_t colon = name.rfind(':');
  if (colon != std::string_view::npos && name.find(':') == colon) {
    return std::string(name.substr(0, colon));
  }
  return std::string(name);
}

bool IsIPAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The TLS policy's keys: RSA of 2048 bits or more, EC on P-256 or P-384.
// Returns "" for an allowed key, else what the key is.
std::string DisallowedKey(X509* cert) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr) return "no public key";
  const int type = EVP_PKEY_get_base_id(key);
  switch (type) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS: {
      const int bits = EVP_PKEY_get_bits(key);
      return bits >= 2048 ? "" : "RSA-" + std::to_string(bits);
    }
    case EVP_PKEY_EC: {
      char group[64] = {0};
      size_t len = 0;
      if (EVP_PKEY_get_group_name(key, group, sizeof(group), &len) != 1) return "EC";
      const std::string name(group, len);
      return name == "prime256v1" || name == "secp384r1" ? "" : "EC " + name;
    }
    default: {
      const char* name = OBJ_nid2sn(type);
      return name != nullptr ? name : "key type " + std::to_string(type);
    }
  }
}

int AddAll(X509_STORE* store, const std::vector<X509Ptr>& certs) {
  int added = 0;
  for (const X509Ptr& c : certs) {
    if (X509_STORE_add_cert(store, c.get()) == 1) ++added;
  }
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
    return true;
  }

  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

 private:
  TlsOptions opts_;
};

}  // namespace

Status VerifyPeerChain(const TlsOptions& opts, std::string_view chain_pem,
                       std::string_view server_name) {
  std::vector<X509Ptr> peer = platform::tls::ParseCertificates(chain_pem);
  if (peer.empty()) {
    return Fail(opts, "cannot verify the TLS connection", "no peer certificates received");
  }
  // An empty name would switch the name check off.
  const std::string host = HostOf(server_name);
  if (host.empty()) {
    return Fail(
        opts, "verify TLS connection",
        "no server name to check the certificate against (\"" + std::string(server_name) + "\")");
  }

  std::string bundle;
  if (!opts.ca_bundle_file_path.empty()) {
    std::string err;
    if (!ReadFile(opts.ca_bundle_file_path, &bundle, &err)) {
      return Fail(opts, "read QALM Root CA from file", err);
    }
  } else {
    bundle = opts.ca_bundle_pem;
    if (bundle.empty()) return Fail(opts, "invalid TLS config", "no CA bundle provided");
  }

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
  for (size_t i = 1; i < peer.size(); ++i) sk_X509_push(intermediates.get(), peer[i].get());

  std::unique_ptr<X509_STORE_CTX, StoreCtxDeleter> ctx(X509_STORE_CTX_new());
  if (X509_STORE_CTX_init(ctx.get(), store.get(), peer.front().get(), intermediates.get()) != 1) {
    ERR_clear_error();
    return Fail(opts, "verify TLS connection", "cannot initialise the chain check");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // Every certificate of the bundles is a trust anchor: a bundle that holds
  // only an intermediate must verify the leaves it issued.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // Level 2: keys of 112 bits' strength or more and no SHA-1 signatures.
  X509_VERIFY_PARAM_set_auth_level(param, 2);
  if (IsIPAddress(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    // Names come from the subject alternative names only, never the CN.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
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
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    if (std::string key = DisallowedKey(cert); !key.empty()) {
      char subject[256] = {0};
      X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof(subject));
      return Fail(opts, "verify TLS connection",
                  "x509: key not allowed by the TLS policy: " + key + " (" + subject + ")");
    }
  }
  return Status();
}

std::shared_ptr<grpc::experimental::CertificateVerifier> NewPeerVerifier(TlsOptions opts) {
  return grpc::experimental::ExternalCertificateVerifier::Create<PeerVerifier>(std::move(opts));
}

}  // namespace extension_framework::pkg::pelagon
