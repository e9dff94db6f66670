/*
 * Counts client calls and their messages and times them, in one Prometheus registry shared by the
 * process. gRPC asks the factory for an interceptor per call; the interceptor turns hook points
 * into calls on a ClientCallMetrics, which holds the call's labels and updates the shared
 * families. Methods marked with CountItself get no interceptor, so code that drives
 * ClientCallMetrics itself does not have its calls counted twice. Started comes first, since the
 * latency and the destructor's fallback depend on it.
 */
#include "platform/rpc/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/histogram.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/rpc/call.h"

namespace platform::rpc {
namespace {

using grpc::experimental::ClientRpcInfo;
using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::Interceptor;
using grpc::experimental::InterceptorBatchMethods;

struct Families {
  // Declared first because members are initialized in order and each family below registers with
  // it.
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  prometheus::Family<prometheus::Counter>& started =
      prometheus::BuildCounter()
          .Name("grpc_client_started_total")
          .Help("Total number of RPCs started on the client.")
          .Register(*registry);
  prometheus::Family<prometheus::Counter>& handled =
      prometheus::BuildCounter()
          .Name("grpc_client_handled_total")
          .Help("Total number of RPCs completed by the client, regardless of success or failure.")
          .Register(*registry);
  prometheus::Family<prometheus::Counter>& sent =
      prometheus::BuildCounter()
          .Name("grpc_client_msg_sent_total")
          .Help("Total number of gRPC stream messages sent by the client.")
          .Register(*registry);
  prometheus::Family<prometheus::Counter>& received =
      prometheus::BuildCounter()
          .Name("grpc_client_msg_received_total")
          .Help("Total number of RPC stream messages received by the client.")
          .Register(*registry);
  prometheus::Family<prometheus::Histogram>& handling =
      prometheus::BuildHistogram()
          .Name("grpc_client_handling_seconds")
          .Help(
              "Histogram of response latency (seconds) of the gRPC until it is finished by the "
              "application.")
          .Register(*registry);
};

Families& Metrics() {
  static Families* f = new Families();  // never destroyed: channels outlive main
  return *f;
}

const char* TypeName(ClientRpcInfo::Type t) {
  switch (t) {
    case ClientRpcInfo::Type::UNARY:
      return "unary";
    case ClientRpcInfo::Type::CLIENT_STREAMING:
      return "client_stream";
    case ClientRpcInfo::Type::SERVER_STREAMING:
      return "server_stream";
    case ClientRpcInfo::Type::BIDI_STREAMING:
      return "bidi_stream";
    default:
      return "unknown";
  }
}

// The labels of a call of "/pkg.Service/Method".
prometheus::Labels CallLabels(std::string_view full, ClientRpcInfo::Type type) {
  // "/pkg.Service/Method" gives service "pkg.Service" and method "Method". A name without a second
  // slash becomes the service as a whole, with an empty method.
  std::string m(full);
  if (!m.empty() && m.front() == '/') m.erase(0, 1);
  const size_t slash = m.find('/');
  return {{"grpc_type", TypeName(type)},
          {"grpc_service", m.substr(0, slash)},
          {"grpc_method", slash == std::string::npos ? "" : m.substr(slash + 1)}};
}

// The default buckets of Prometheus clients, as the conventional
// interceptors use them: 5 ms to 10 s.
const prometheus::Histogram::BucketBoundaries& Buckets() {
  static const prometheus::Histogram::BucketBoundaries kBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                                0.5,   1,    2.5,   5,    10};
  return kBuckets;
}

// The methods marked by CountItself.
struct SelfCounted {
  std::mutex mu;
  std::set<std::string, std::less<>> methods;
};

SelfCounted& SelfCountedMethods() {
  static SelfCounted* s = new SelfCounted();  // never destroyed: channels outlive main
  return *s;
}

class MetricsInterceptor : public Interceptor {
 public:
  // A null method name becomes "", since a string_view must not be made from a null pointer.
  explicit MetricsInterceptor(ClientRpcInfo* info)
      : metrics_(info->method() != nullptr ? info->method() : "", info->type()) {}

  // One batch can pass several hook points at once, such as sending metadata and a message
  // together, so each is tested on its own rather than with else. Proceed comes last and on every
  // path: without it the batch would hang.
  void Intercept(InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      metrics_.Started();
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE)) {
      metrics_.Sent();
    }
    // A null message means the read failed: nothing was received.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE) &&
        methods->GetRecvMessage() != nullptr) {
      metrics_.Received();
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS)) {
      const grpc::Status* st = methods->GetRecvStatus();
      metrics_.Handled(st != nullptr ? st->error_code() : grpc::StatusCode::UNKNOWN);
    }
    methods->Proceed();
  }

 private:
  // Goes with the interceptor, so a call that was started but saw no status is counted by this
  // member's destructor.
  ClientCallMetrics metrics_;
};

class MetricsInterceptorFactory : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  Interceptor* CreateClientInterceptor(ClientRpcInfo* info) override {
    // Counted by its caller: the call runs without this interceptor.
    if (CountsItself(info->method())) return nullptr;
    return new MetricsInterceptor(info);  // NOLINT: owned by gRPC
  }
};

}  // namespace

ClientCallMetrics::ClientCallMetrics(std::string_view method, ClientRpcInfo::Type type)
    : labels_(CallLabels(method, type)) {}

ClientCallMetrics::~ClientCallMetrics() {
  // A started call dropped before its status arrived still counts as handled, under "Canceled", so
  // the started and handled totals can agree. A call that was not started adds nothing.
  if (started_ && !handled_) Handled(grpc::StatusCode::CANCELLED);
}

void ClientCallMetrics::Started() {
  // Call once per call: a second one would count another start and reset the clock that Handled
  // reads.
  started_ = true;
  start_ = std::chrono::steady_clock::now();
  Metrics().started.Add(labels_).Increment();
}

void ClientCallMetrics::Sent() {
  // Looked up at the first message and kept, so later messages skip the label lookup. A call that
  // sends nothing does not create a series here.
  if (sent_ == nullptr) sent_ = &Metrics().sent.Add(labels_);
  sent_->Increment();
}

void ClientCallMetrics::Received() {
  if (received_ == nullptr) received_ = &Metrics().received.Add(labels_);
  received_->Increment();
}

void ClientCallMetrics::Handled(grpc::StatusCode code) {
  // Keeps the destructor from counting the call again. The flag is not tested here, so calling
  // this twice would count twice.
  handled_ = true;
  Families& f = Metrics();
  // The code goes on a copy: the handled counter is split by code, while the histogram below uses
  // the plain labels.
  prometheus::Labels with_code = labels_;
  with_code.emplace("grpc_code", CodeName(code));
  f.handled.Add(with_code).Increment();
  // Without Started there is no start time, so zero is observed, which lands in the lowest bucket
  // (up to 5 ms).
  const auto since = started_ ? std::chrono::steady_clock::now() - start_
                              : std::chrono::steady_clock::duration::zero();
  f.handling.Add(labels_, Buckets()).Observe(std::chrono::duration<double>(since).count());
}

void CountItself(std::string_view method) {
  SelfCounted& s = SelfCountedMethods();
  std::lock_guard<std::mutex> l(s.mu);
  // Marking a method again changes nothing. The name is stored as given and must match gRPC's
  // exactly, leading slash included: "pkg.Service/Method" would not match "/pkg.Service/Method".
  // The mark is read when a call's interceptor is created, so it does not affect calls already
  // under way.
  s.methods.emplace(method);
}

bool CountsItself(const char* method) {
  if (method == nullptr) return false;
  SelfCounted& s = SelfCountedMethods();
  std::lock_guard<std::mutex> l(s.mu);
  return s.methods.find(std::string_view(method)) != s.methods.end();
}

std::shared_ptr<prometheus::Registry> ClientMetricsRegistry() { return Metrics().registry; }

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>
NewClientMetricsInterceptorFactory() {
  // The factory holds no state, so several channels can each have one and still add to the same
  // families.
  return std::make_unique<MetricsInterceptorFactory>();
}

}  // namespace platform::rpc
