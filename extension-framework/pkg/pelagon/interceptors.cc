/*
 * Logs outgoing gRPC calls through two client interceptors, one writing a record when a call
 * finishes and one writing message payloads. gRPC asks each factory for an interceptor when a call
 * is created, and a null answer leaves the call without one. CallLogger remembers the method and
 * start time and hands them with the final status to LogFinishedCall, which code that logs its own
 * calls can use directly. PayloadLogger logs messages as redacted JSON, first parsing back
 * requests that arrive already serialized. Both Intercept methods must end in Proceed, or the call
 * would stall.
 */
#include "extension-framework/pkg/pelagon/interceptors.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "extension-framework/pkg/pelagon/redact.h"
#include "platform/rpc/call.h"
#include "platform/rpc/metrics.h"

namespace extension_framework::pkg::pelagon {
namespace {

using grpc::experimental::ClientRpcInfo;
using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::Interceptor;
using grpc::experimental::InterceptorBatchMethods;

// Client, server and bidirectional streaming all count as not unary.
bool IsUnary(const ClientRpcInfo* info) { return info->type() == ClientRpcInfo::Type::UNARY; }

// "/pkg.Service/Method" into service and method.
void SplitMethod(const char* full, std::string* service, std::string* method) {
  // A null name gives an empty service and an empty method.
  std::string m = full != nullptr ? full : "";
  if (!m.empty() && m.front() == '/') m.erase(0, 1);
  // For \"/pkg.Service/Method\" the leading slash is gone by now, so the slash is found at 11 and
  // splits \"pkg.Service\" from \"Method\". Without a slash the whole text becomes the service and
  // the method is empty.
  size_t slash = m.find('/');
  *service = m.substr(0, slash);
  *method = slash == std::string::npos ? "" : m.substr(slash + 1);
}

// Adds the fields that stay the same for the whole call, so PayloadLogger builds them once and not
// for each message.
platform::log_::Logger MethodLogger(const platform::log_::Logger& log, ClientRpcInfo* info) {
  std::string service, method;
  SplitMethod(info->method(), &service, &method);
  return log.WithField("grpc.service", service)
      .WithField("grpc.method", method)
      .WithField("pxq-interceptor", IsUnary(info) ? "unary" : "stream");
}

class CallLogger : public Interceptor {
 public:
  // The clock starts when gRPC creates the interceptor, so the logged time spans the call from its
  // creation to its status. A steady clock keeps changes of the system time out of it.
  CallLogger(platform::log_::Logger log, ClientRpcInfo* info)
      : log_(log),
        method_(info->method() != nullptr ? info->method() : ""),
        unary_(IsUnary(info)),
        start_(std::chrono::steady_clock::now()) {}

  void Intercept(InterceptorBatchMethods* methods) override {
    // Intercept runs for each batch of operations; only the one that received the final status
    // produces a record.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS)) {
      const grpc::Status* st = methods->GetRecvStatus();
      LogFinishedCall(log_, method_.c_str(), unary_,
                      st != nullptr ? *st : grpc::Status(grpc::StatusCode::UNKNOWN, ""),
                      std::chrono::steady_clock::now() - start_);
    }
    methods->Proceed();
  }

 private:
  platform::log_::Logger log_;
  // The call's method (copied: a generic call's name need not outlive the
  // call's set-up).
  std::string method_;
  bool unary_;
  std::chrono::steady_clock::time_point start_;
};

// The request of `full` ("/pkg.Service/Method") parsed from `buf`, as a
// message of the type the method takes; null when the method or its type is
// not linked in, or the bytes do not parse.
std::unique_ptr<google::protobuf::Message> ParseRequest(const char* full, grpc::ByteBuffer& buf) {
  std::string service, method;
  SplitMethod(full, &service, &method);
  // Descriptors are looked up by dotted full name, so \"/pkg.Service/Method\" is searched as
  // \"pkg.Service.Method\".
  const google::protobuf::MethodDescriptor* m =
      google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(service + "." + method);
  if (m == nullptr) return nullptr;
  const google::protobuf::Message* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(m->input_type());
  if (prototype == nullptr) return nullptr;
  // Dump only reads the buffer, which still has to be sent after logging. The message may lie in
  // several slices, so they are joined before parsing.
  std::vector<grpc::Slice> slices;
  if (!buf.Dump(&slices).ok()) return nullptr;
  std::string bytes;
  for (const grpc::Slice& s : slices)
    bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  // The factory keeps the prototype; New makes an empty message of the same type that the caller
  // owns.
  std::unique_ptr<google::protobuf::Message> msg(prototype->New());
  if (!msg->ParseFromString(bytes)) return nullptr;
  return msg;
}

class PayloadLogger : public Interceptor {
 public:
  PayloadLogger(platform::log_::Logger log, ClientRpcInfo* info)
      : log_(MethodLogger(log, info)), method_(info->method() != nullptr ? info->method() : "") {}

  void Intercept(InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE)) {
      // Null when gRPC holds the request only in serialized form, which leads to the parsing
      // below.
      const auto* msg = static_cast<const google::protobuf::Message*>(methods->GetSendMessage());
      // A request written already serialized (a generic call, or any
      // asynchronous one) is parsed back for the log.
      std::unique_ptr<google::protobuf::Message> parsed;
      if (msg == nullptr && methods->GetSerializedSendMessage() != nullptr) {
        parsed = ParseRequest(method_.c_str(), *methods->GetSerializedSendMessage());
        // `parsed` stays the owner and is declared outside this block, so `msg` remains valid
        // until it is logged. If parsing failed, `msg` stays null and the request goes out
        // unlogged.
        msg = parsed.get();
      }
      if (msg != nullptr) {
        log_.WithField("grpc.request.content", RedactedJSON(*msg))
            .Info("client request payload logged as grpc.request.content");
      }
    }
    // Reached for each message received, so a streaming call can log many responses.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE)) {
      const auto* msg = static_cast<const google::protobuf::Message*>(methods->GetRecvMessage());
      // A null message means the read failed: nothing was received.
      if (msg != nullptr) {
        log_.WithField("grpc.response.content", RedactedJSON(*msg))
            .Info("client response payload logged as grpc.response.content");
      }
    }
    methods->Proceed();
  }

 private:
  platform::log_::Logger log_;
  // The call's method, "/pkg.Service/Method" (copied: a generic call's
  // name need not outlive the call's set-up).
  std::string method_;
};

class CallLoggerFactory : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit CallLoggerFactory(platform::log_::Logger log) : log_(std::move(log)) {}
  Interceptor* CreateClientInterceptor(ClientRpcInfo* info) override {
    // Logged by its caller: the call runs without this interceptor.
    if (platform::rpc::CountsItself(info->method())) return nullptr;
    // gRPC takes ownership of the interceptor.
    return new CallLogger(log_, info);  // NOLINT
  }

 private:
  platform::log_::Logger log_;
};

class PayloadLoggerFactory : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  PayloadLoggerFactory(platform::log_::Logger log, std::function<bool()> enabled)
      : log_(std::move(log)), enabled_(std::move(enabled)) {}
  // The switch is asked once, when the call is created. Turning it on or off therefore affects
  // later calls, while a stream already open goes on as it began.
  Interceptor* CreateClientInterceptor(ClientRpcInfo* info) override {
    // Off, the call has no such interceptor: none to run for each message.
    if (!enabled_()) return nullptr;
    return new PayloadLogger(log_, info);  // NOLINT: owned by gRPC
  }

 private:
  platform::log_::Logger log_;
  std::function<bool()> enabled_;
};

}  // namespace

// Writes the record of one finished call, whether it comes from CallLogger or from code that times
// the call itself. `method` is the full \"/pkg.Service/Method\" form, and null leaves both name
// fields empty.
void LogFinishedCall(const platform::log_::Logger& log, const char* method, bool unary,
                     const grpc::Status& status, std::chrono::steady_clock::duration took) {
  std::string service, name;
  SplitMethod(method, &service, &name);
  const grpc::StatusCode code = status.error_code();
  platform::log_::Logger rec =
      log.WithField("grpc.service", service)
          .WithField("grpc.method", name)
          .WithField("pxq-interceptor", unary ? "unary" : "stream")
          .WithField("span.kind", "client")
          .WithField("system", "grpc")
          .WithField("grpc.code", platform::rpc::CodeName(code))
          .WithField("grpc.time_ms", std::chrono::duration<double, std::milli>(took).count());
  // A successful call carries no error field.
  if (code != grpc::StatusCode::OK) rec = rec.WithError(platform::rpc::FromGrpc(status));
  // These four codes raise the level to warning. Other failures, such as NOT_FOUND, are logged at
  // info and can be told from successes by their code and error fields.
  const bool warn = code == grpc::StatusCode::UNIMPLEMENTED || code == grpc::StatusCode::INTERNAL ||
                    code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::DATA_LOSS;
  rec.Log(warn ? platform::log_::Level::kWarn : platform::log_::Level::kInfo,
          unary ? "finished client unary call" : "finished client streaming call");
}

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewCallLoggerFactory(
    platform::log_::Logger log) {
  return std::make_unique<CallLoggerFactory>(std::move(log));
}

// `enabled` is kept for the factory's lifetime and run for each new call, so whatever it refers to
// must live as long, and it should be cheap.
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewPayloadLoggerFactory(
    platform::log_::Logger log, std::function<bool()> enabled) {
  return std::make_unique<PayloadLoggerFactory>(std::move(log), std::move(enabled));
}

}  // namespace extension_framework::pkg::pelagon
