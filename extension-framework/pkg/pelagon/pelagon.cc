#include "extension-framework/pkg/pelagon/pelagon.h"

#include <absl/synchronization/mutex.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "extension-framework/pkg/pelagon/interceptors.h"
#include "extension-framework/pkg/pelagon/peer_check.h"
#include "extension-framework/pkg/proxy/forwarder.h"
#include "extension-framework/pkg/proxy/tunnel.h"
#include "platform/rpc/event_engine.h"
#include "platform/rpc/limits.h"
#include "platform/rpc/metrics.h"
#include "platform/rpc/poller.h"
#include "platform/tls/pem.h"
#include "platform/tls/policy.h"

namespace extension_framework::pkg::pelagon {
namespace {

using platform::Result;
using platform::Status;

// A channel and the forwarder it dials, which lives as long as anyone holds
// the channel: the channel goes first.
struct TunnelledChannel {
  std::unique_ptr<proxy::TunnelForwarder> forwarder;
  std::shared_ptr<grpc::Channel> channel;
};

// "host:port" of the control plane's address, 443 when it names none, as
// gRPC takes it.
std::string TargetHostPort(const std::string& server_url) {
  proxy::URL u;
  u.host = server_url;
  if (const size_t sep = server_url.find("://"); sep != std::string::npos) {
    u.host = server_url.substr(sep + 3);
  }
  if (!u.Port().empty()) return u.host;
  return u.host + ":443";
}

// Logs once per process which road the control-plane connections take.
void LogRoadOnce(const platform::log_::Logger& log, const proxy::ProxyConnConfig* p) {
  static std::atomic<bool> logged{false};
  if (logged.exchange(true)) return;
  if (p == nullptr) {
    log.Info("control-plane connection: direct");
    return;
  }
  std::string where = p->url ? p->url->String(/*with_userinfo=*/false) : "";
  std::string msg = std::string("control-plane connection: ") + proxy::FormName(p->form);
  if (!where.empty()) msg += " " + where;
  log.WithField("proxy", where).Info(msg);
}

class GrpcClientConnImpl : public GrpcClientConn {
 public:
  explicit GrpcClientConnImpl(std::shared_ptr<grpc::Channel> ch) : channel_(std::move(ch)) {}
  Status Close() override {
    channel_.reset();
    return Status();
  }
  std::shared_ptr<grpc::Channel> Channel() const override { return channel_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

// Waits until `ch` is ready, `deadline` passes or `ctx` ends.
Status WaitReady(const platform::Context& ctx, grpc::Channel& ch,
                 std::chrono::system_clock::time_point deadline) {
  while (true) {
    grpc_connectivity_state s = ch.GetState(/*try_to_connect=*/true);
    if (s == GRPC_CHANNEL_READY) return Status();
    if (ctx.Done()) return ctx.Err();
    const auto now = std::chrono::system_clock::now();
    if (now >= deadline) return platform::DeadlineExceeded();
    // Short slices keep a cancelled caller from waiting for the whole bound.
    auto slice = std::min(deadline, now + std::chrono::milliseconds(50));
    ch.WaitForStateChange(s, slice);
  }
}

// Whether `oc` names the control plane, its CA and its server name.
Status CheckConfig(const PelagonConfig& oc) {
  if (oc.server_url.empty()) return Status::Error("no QALM endpoint provided");
  if (oc.ca_bundle.empty() && oc.ca_bundle_data.empty()) return Status::Error("empty CA bundle");
  if (oc.server_name.empty()) return Status::Error("server name is not provided");
  return Status();
}

// The arguments of every control-plane channel, before the road adds its
// authority.
grpc::ChannelArguments ChannelArgs() {
  grpc::ChannelArguments args;
  // Keepalive: a ping after 10 s without activity, 30 s for its answer, no
  // pings while no call is active. Long-lived streams that stay idle keep
  // being pinged: no cap on pings without data, and no 5-minute floor
  // between them.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 30000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS, 10000);
  // Every dial is a connection of its own (a reconnect must not reuse the
  // connection it replaces), with a fresh handshake and peer check.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxReceiveMessageSize(platform::rpc::kMaxReceiveMessageBytes);
  // No gRPC retries: callers retry by themselves. With retries on, every
  // message of a call is kept (its bytes, and per-write state in the
  // call's arena, which lives as long as the call) until the call is
  // committed, which a client stream whose server answers only at its end
  // is after 256 KiB: the event streams held that for their whole life.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // A peer or proxy that comes back is tried again within a second: the
  // default back-off grows to two minutes between attempts.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  // gRPC's own proxy support reads only lower-case https_proxy and cannot
  // speak TLS to the proxy; the tunnel of the road does both.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return args;
}

// The control plane's CA certificates as the bundle holds them now, for the
// transport's handshaker; empty when the bundle cannot be read or holds
// none.
std::string HandshakerRoots(const TlsOptions& tls) {
  std::string bundle, err;
  if (!ReadCABundle(tls, &bundle, &err)) return "";
  return platform::tls::EncodeCertificates(platform::tls::ParseCertificates(bundle));
}

// TLS credentials whose peer check is `tls`'s (nullptr: they could not be
// built).
std::shared_ptr<grpc::ChannelCredentials> Credentials(TlsOptions tls) {
  // The transport's own verification is off; the peer check decides. The
  // name it matches is the host of the authority: ServerURL's, also through
  // a proxy.
  grpc::experimental::TlsChannelCredentialsOptions topts;
  topts.set_verify_server_certs(false);
  topts.set_check_call_host(false);
  // The handshaker checks nothing, but without roots of its own it loads and
  // parses the whole system bundle, once per process: most of the first
  // dial's time. A bundle that gives none leaves it so, and the peer check
  // reports the bundle at the handshake as before.
  if (std::string roots = HandshakerRoots(tls); !roots.empty()) {
    topts.set_certificate_provider(
        std::make_shared<grpc::experimental::StaticDataCertificateProvider>(roots));
    topts.watch_root_certs();
  }
  topts.set_certificate_verifier(NewPeerVerifier(std::move(tls)));
  return grpc::experimental::TlsCredentials(topts);
}

// When a connection attempt gives up: after `connect_timeout`, or earlier
// when `ctx` ends first.
std::chrono::system_clock::time_point ConnectDeadline(const platform::Context& ctx,
                                                      std::chrono::nanoseconds connect_timeout) {
  auto deadline = std::chrono::system_clock::now() + connect_timeout;
  if (auto d = ctx.Deadline()) {
    auto ctx_deadline = std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            *d - std::chrono::steady_clock::now());
    deadline = std::min(deadline, ctx_deadline);
  }
  return deadline;
}

class PelagonContextImpl : public PelagonContext {
 public:
  PelagonContextImpl(std::shared_ptr<const PelagonConfig> oc,
                     std::shared_ptr<proxy::ProxyConnConfig> proxy, platform::log_::Logger log)
      : oc_(std::move(oc)),
        proxy_config_(std::move(proxy)),
        log_(log.WithField("sub-component", "pxq-context")) {}

  void Close() override {
    if (conn_ == nullptr) return;
    if (Status st = conn_->Close(); !st.ok())
      log_.WithError(st).Error("failed to close connection");
  }
  void Exit() override { should_exit_ = true; }
  bool ShouldExit() const override { return should_exit_; }

  Result<std::shared_ptr<GrpcClientConn>> GetConnection(const platform::Context& ctx) override {
    const PelagonConfig& oc = *oc_;
    if (Status st = CheckConfig(oc); !st.ok()) return st;
    if (Status st = platform::tls::ApplyProcessPolicy(); !st.ok()) return st;

    grpc::ChannelArguments args = ChannelArgs();
    auto road = ChooseRoad(oc);
    if (!road.ok()) return road.status();
    if (road->authority.has_value()) args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, *road->authority);

    TlsOptions tls;
    tls.ca_bundle_file_path = oc.ca_bundle;
    tls.ca_bundle_pem = oc.ca_bundle_data;
    tls.proxy_bundle_pem = road->proxy_bundle_pem;
    tls.log = log_;
    std::shared_ptr<grpc::ChannelCredentials> creds = Credentials(std::move(tls));
    if (creds == nullptr) return Status::Error("could not build TLS credentials");

    std::shared_ptr<grpc::Channel> ch =
        OpenChannel(road->target, std::move(creds), args, std::move(road->forwarder));
    if (Status st = WaitReady(ctx, *ch, ConnectDeadline(ctx, oc.connect_timeout)); !st.ok()) {
      return Status::Wrap("could not connect to QALM endpoint: ", st);
    }
    conn_ = std::make_shared<GrpcClientConnImpl>(std::move(ch));
    return std::static_pointer_cast<GrpcClientConn>(conn_);
  }

  Result<std::optional<std::string>> GetFeatureFlag(const platform::Context& ctx,
                                                    kubereader::KubeReader& reader,
                                                    const std::string& name) override {
    auto cm = reader.GetConfigMap(ctx, oc_->feature_flag_ns, oc_->feature_flag_cm);
    if (!cm.ok()) return cm.status();
    if (!cm->has_value()) {
      return Status::Error("configmaps \"" + oc_->feature_flag_cm + "\" not found");
    }
    if (!(*cm)->has_binary_data) {
      return Status::Error("no feature flags are present in feature flag configmap");
    }
    auto it = (*cm)->binary_data.find(name);
    if (it == (*cm)->binary_data.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }

 private:
  // Where the channel dials and what comes with that road.
  struct Road {
    // The address the channel dials: the control plane's, a reverse proxy's
    // or the tunnel's loopback end.
    std::string target;
    // The authority the channel names when it dials something else than the
    // control plane itself.
    std::optional<std::string> authority;
    // The tunnel through a forward proxy, when the road takes one.
    std::unique_ptr<proxy::TunnelForwarder> forwarder;
    // The proxy's CA bundle, joined to the control plane's roots when set.
    std::string proxy_bundle_pem;
  };

  // The proxy settings that count: those of the namespace, else the
  // environment's (nullptr: none, or the environment's could not be read).
  std::shared_ptr<proxy::ProxyConnConfig> ProxySettings(const std::string& tunnel_target) {
    // Settings of the namespace win; the environment counts without them.
    if (proxy_config_ != nullptr) return proxy_config_;
    auto env = proxy::FromEnvironment(tunnel_target);
    if (!env.ok()) {
      log_.WithError(env.status()).Error("ignoring the proxy of the environment");
      return nullptr;
    }
    return *env;
  }

  // The road to the control plane of `oc`: direct, through a tunnel of a
  // forward proxy, or through a reverse or transparent proxy.
  Result<Road> ChooseRoad(const PelagonConfig& oc) {
    Road road;
    road.target = oc.server_url;
    const std::string tunnel_target = TargetHostPort(oc.server_url);
    std::shared_ptr<proxy::ProxyConnConfig> settings = ProxySettings(tunnel_target);
    LogRoadOnce(log_, settings.get());
    if (settings == nullptr) return road;
    if (settings->form == proxy::ProxyForm::kExplicit ||
        settings->form == proxy::ProxyForm::kEnvironment) {
      if (Status st = TunnelRoad(oc, *settings, tunnel_target, &road); !st.ok()) return st;
    } else {
      ReverseRoad(oc, *settings, &road);
    }
    road.proxy_bundle_pem = ProxyBundle(*settings);
    return road;
  }

  // Sets `road` to a tunnel through the forward proxy of `settings`, unless
  // its no-proxy list matches `tunnel_target`.
  Status TunnelRoad(const PelagonConfig& oc, const proxy::ProxyConnConfig& settings,
                    const std::string& tunnel_target, Road* road) {
    if (!settings.no_proxy.empty() && proxy::BypassProxy(tunnel_target, settings.no_proxy)) {
      log_.Infof("no_proxy list matches %s, skip using proxy", tunnel_target.c_str());
      return Status();
    }
    auto started =
        StartTunnel(settings, tunnel_target,
                    std::chrono::duration_cast<std::chrono::milliseconds>(oc.connect_timeout));
    if (!started.ok())
      return Status::Wrap("could not connect to QALM endpoint: ", started.status());
    road->forwarder = std::move(started).value();
    log_.Infof("using proxy %s for QAL-M communication",
               settings.url->String(/*with_userinfo=*/false).c_str());
    // The channel dials the tunnel's loopback end; TLS inside it names
    // and checks the control plane.
    road->target = road->forwarder->Address();
    road->authority = oc.server_url;
    return Status();
  }

  // Sets `road` to the reverse proxy of `settings`, or leaves it direct for
  // a transparent proxy (one without a URL).
  void ReverseRoad(const PelagonConfig& oc, const proxy::ProxyConnConfig& settings, Road* road) {
    if (!settings.url.has_value()) {
      log_.Info("using transparent proxy for QAL-M communication");
      return;
    }
    road->target = settings.url->host;
    log_.Infof("using reverse proxy URL %s for QAL-M communication", road->target.c_str());
    log_.Infof("using reverse proxy authority %s for QAL-M communication", oc.server_url.c_str());
    road->authority = oc.server_url;
  }

  // The proxy's own CA bundle when `settings` bring one whose roots were
  // read; empty otherwise.
  std::string ProxyBundle(const proxy::ProxyConnConfig& settings) {
    const std::string& ca = settings.GetRawConfig().ca_cert;
    if (ca.empty() || settings.tls.root_cas.empty()) return "";
    log_.Info("adding proxy custom root ca into cert pool");
    return ca;
  }

  // A channel to `target` with the call interceptors; it keeps `forwarder`
  // (when set) alive as long as anyone holds the channel.
  std::shared_ptr<grpc::Channel> OpenChannel(const std::string& target,
                                             std::shared_ptr<grpc::ChannelCredentials> creds,
                                             const grpc::ChannelArguments& args,
                                             std::unique_ptr<proxy::TunnelForwarder> forwarder) {
    std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> chain;
    chain.push_back(platform::rpc::NewClientMetricsInterceptorFactory());
    chain.push_back(NewCallLoggerFactory(log_));
    std::shared_ptr<const PelagonConfig> oc_ref = oc_;
    chain.push_back(
        NewPayloadLoggerFactory(log_, [oc_ref] { return oc_ref->unsafe_log_payloads; }));
    std::shared_ptr<grpc::Channel> ch = grpc::experimental::CreateCustomChannelWithInterceptors(
        target, std::move(creds), args, std::move(chain));
    if (forwarder == nullptr) return ch;
    auto both = std::make_shared<TunnelledChannel>();
    both->forwarder = std::move(forwarder);
    both->channel = ch;
    grpc::Channel* raw = ch.get();
    ch.reset();
    return std::shared_ptr<grpc::Channel>(std::move(both), raw);
  }

  // A forwarder whose every connection opens a tunnel through the proxy of
  // `settings` to `target`; a failed tunnel is logged with its cause.
  Result<std::unique_ptr<proxy::TunnelForwarder>> StartTunnel(
      const proxy::ProxyConnConfig& settings, const std::string& target,
      std::chrono::milliseconds connect_timeout) {
    auto tunnel =
        std::make_shared<proxy::HTTPTunnel>(proxy::NewHTTPTunnel(settings, connect_timeout));
    platform::log_::Logger log =
        log_.WithField("proxy", tunnel->ProxyAddr()).WithField("target", target);
    // The channel tries again every second while the proxy fails: the same
    // cause is logged again after 30 s, a new one at once.
    struct LastFailure {
      std::mutex mu;
      std::string cause;
      std::chrono::steady_clock::time_point at;
    };
    auto last = std::make_shared<LastFailure>();
    return proxy::TunnelForwarder::Start([tunnel, target, log, last] {
      std::string cause;
      auto conn = tunnel->Dial(target, &cause);
      if (!conn.ok()) {
        if (cause.empty()) cause = std::string(conn.status().message());
        const auto now = std::chrono::steady_clock::now();
        bool say = false;
        {
          std::lock_guard<std::mutex> l(last->mu);
          say = cause != last->cause || now - last->at >= std::chrono::seconds(30);
          if (say) {
            last->cause = cause;
            last->at = now;
          }
        }
        if (say) log.Error(cause);
        log.WithError(conn.status()).Debug("tunnel through the proxy failed");
      } else {
        std::lock_guard<std::mutex> l(last->mu);
        last->cause.clear();
      }
      return conn;
    });
  }

  std::shared_ptr<const PelagonConfig> oc_;
  std::shared_ptr<proxy::ProxyConnConfig> proxy_config_;
  platform::log_::Logger log_;
  std::shared_ptr<GrpcClientConn> conn_;
  std::atomic<bool> should_exit_{false};
};

}  // namespace

void PrepareGrpc() {
#ifdef NDEBUG
  // Debian's abseil looks for lock-order cycles on every lock of gRPC's
  // mutexes; a release build does not pay for that check.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
#endif
  platform::rpc::UseOwnEventEngine();
  platform::rpc::UseOwnPoller();
}

std::shared_ptr<PelagonContext> NewPelagonContext(std::shared_ptr<const PelagonConfig> config,
                                                  std::shared_ptr<proxy::ProxyConnConfig> proxy,
                                                  platform::log_::Logger log) {
  return std::make_shared<PelagonContextImpl>(std::move(config), std::move(proxy), std::move(log));
}

}  // namespace extension_framework::pkg::pelagon
