#include "platform/manager/recorder.h"

#include <chrono>
#include <ctime>
#include <random>

#include "platform/thread/name.h"

namespace platform::manager {
namespace {

const kube::GroupVersionResource kEvents{"", "v1", "events"};

std::string TimeNow() {
  auto secs = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string UniqueSuffix() {
  thread_local std::mt19937_64 gen(std::random_device{}());
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(gen()));
  return buf;
}

}  // namespace

class EventBroadcaster::Recorder : public EventRecorder {
 public:
  Recorder(EventBroadcaster* b, std::string component) : b_(b), component_(std::move(component)) {}
  void Event(const kube::Object& obj, const std::string& type, const std::string& reason,
             const std::string& message) override {
    AnnotatedEvent(obj, {}, type, reason, message);
  }
  void AnnotatedEvent(const kube::Object& obj, const kube::StringMap& annotations,
                      const std::string& type, const std::string& reason,
                      const std::string& message) override {
    auto gvk = b_->scheme_->ObjectKind(obj);
    kube::GroupVersionKind kind = gvk.ok() ? *gvk : obj.GetObjectKind();
    std::string ns = obj.GetNamespace().empty() ? "default" : obj.GetNamespace();
    std::string now = TimeNow();
    kube::Json meta = {{"name", obj.GetName() + "." + UniqueSuffix()}, {"namespace", ns}};
    if (!annotations.empty()) meta["annotations"] = annotations;
    kube::Json ev = {{"apiVersion", "v1"},
                     {"kind", "Event"},
                     {"metadata", meta},
                     {"involvedObject",
                      {{"apiVersion", kind.GetGroupVersion().String()},
                       {"kind", kind.kind},
                       {"name", obj.GetName()},
                       {"namespace", obj.GetNamespace()},
                       {"uid", obj.GetUID()},
                       {"resourceVersion", obj.GetResourceVersion()}}},
                     {"reason", reason},
                     {"message", message},
                     {"type", type},
                     {"source", {{"component", component_}}},
                     {"firstTimestamp", now},
                     {"lastTimestamp", now},
                     {"count", 1},
                     {"reportingComponent", component_}};
    if (!b_->queue_.TrySend(kube::Unstructured(ev))) {
      b_->log_.Info("event dropped: too many events queued", "reason", reason, "object",
                    obj.GetName());
    }
  }

 private:
  EventBroadcaster* b_;
  std::string component_;
};

EventBroadcaster::EventBroadcaster(std::shared_ptr<kube::Client> client,
                                   std::shared_ptr<Scheme> scheme, log_::KVLogger log,
                                   EventBroadcasterOptions opts)
    : client_(std::move(client)),
      scheme_(std::move(scheme)),
      log_(std::move(log)),
      opts_(opts),
      queue_(opts.backlog) {
  thread_ = std::thread([this] {
    platform::thread::SetThreadName("event-recorder");
    while (auto ev = queue_.Receive()) {
      // Written after the recording caller has moved on: a bound of its own.
      auto [ctx, cancel] = WithTimeout(Context::Background(), opts_.create_timeout);
      auto res = client_->Create(ctx, kEvents, ev->GetNamespace(), *ev);
      cancel();
      if (!res.ok()) log_.Error(res.status(), "Server rejected event (will not retry!)");
    }
  });
}

EventBroadcaster::~EventBroadcaster() { Shutdown(); }

void EventBroadcaster::Shutdown() {
  queue_.Close();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<EventRecorder> EventBroadcaster::NewRecorder(const std::string& component) {
  return std::make_shared<Recorder>(this, component);
}

}  // namespace platform::manager
