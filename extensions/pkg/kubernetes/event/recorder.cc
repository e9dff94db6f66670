#include "extensions/pkg/kubernetes/event/recorder.h"

#include <chrono>
#include <ctime>
#include <random>

namespace extensions::pkg::kubernetes::event {

using platform::Context;
using platform::kube::Json;
using platform::kube::Unstructured;
namespace kube = platform::kube;

std::string Sprintf(const std::string& format, const Args& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    // Flags such as %+v print like %v here.
    size_t j = i + 1;
    while (j < format.size() && (format[j] == '+' || format[j] == '#')) ++j;
    char verb = j < format.size() ? format[j] : '\0';
    if (verb == '%') {
      out += '%';
      i = j;
      continue;
    }
    if (verb != 's' && verb != 'v' && verb != 'd' && verb != 'q') {
      out += c;
      continue;
    }
    i = j;
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const std::string& a = args[next++];
    if (verb == 'q') {
      out += '"';
      for (char ch : a) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
      }
      out += '"';
    } else {
      out += a;
    }
  }
  return out;
}

namespace {

std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

class APIEventRecorder : public EventRecorder {
 public:
  APIEventRecorder(std::shared_ptr<kube::Client> c, std::string component,
                   platform::log_::KVLogger log)
      : c_(std::move(c)), component_(std::move(component)), log_(std::move(log)) {}

  void Event(const kube::Object& obj, const std::string& type, const std::string& reason,
             const std::string& message) override {
    Record(obj, {}, type, reason, message);
  }
  void Eventf(const kube::Object& obj, const std::string& type, const std::string& reason,
              const std::string& format, const Args& args) override {
    Record(obj, {}, type, reason, Sprintf(format, args));
  }
  void AnnotatedEventf(const kube::Object& obj, const kube::StringMap& annotations,
                       const std::string& type, const std::string& reason,
                       const std::string& format, const Args& args) override {
    Record(obj, annotations, type, reason, Sprintf(format, args));
  }

 private:
  void Record(const kube::Object& obj, const kube::StringMap& annotations, const std::string& type,
              const std::string& reason, const std::string& message) {
    kube::GroupVersionKind gvk = obj.GetObjectKind();
    std::string ns = obj.GetNamespace().empty() ? "default" : obj.GetNamespace();
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char suffix[20];
    std::snprintf(suffix, sizeof(suffix), "%016llx", static_cast<unsigned long long>(rng()));
    std::string ts = Now();
    Json meta = {{"name", obj.GetName() + "." + suffix}, {"namespace", ns}};
    if (!annotations.empty()) meta["annotations"] = annotations;
    Json ev = {{"apiVersion", "v1"},
               {"kind", "Event"},
               {"metadata", meta},
               {"involvedObject",
                {{"kind", gvk.kind},
                 {"apiVersion", kube::GroupVersion{gvk.group, gvk.version}.String()},
                 {"name", obj.GetName()},
                 {"namespace", obj.GetNamespace()},
                 {"uid", obj.GetUID()},
                 {"resourceVersion", obj.GetResourceVersion()}}},
               {"reason", reason},
               {"message", message},
               {"type", type},
               {"source", {{"component", component_}}},
               {"firstTimestamp", ts},
               {"lastTimestamp", ts},
               {"count", 1}};
    auto r = c_->Create(Context::Background(), {"", "v1", "events"}, ns, Unstructured(ev));
    if (!r.ok()) {
      log_.Error(r.status(), "unable to record event", "reason", reason);
    }
  }

  std::shared_ptr<kube::Client> c_;
  std::string component_;
  platform::log_::KVLogger log_;
};

class RecorderImpl : public Recorder {
 public:
  RecorderImpl(std::shared_ptr<EventRecorder> r, std::shared_ptr<client::ObjectClient> c,
               platform::log_::KVLogger log)
      : r_(std::move(r)), k8sclient_(std::move(c)), log_(std::move(log)) {}

  void Event(const kube::Object& obj, const std::string& type, const std::string& reason,
             const std::string& message) override {
    r_->Event(obj, type, reason, message);
  }
  void Eventf(const kube::Object& obj, const std::string& type, const std::string& reason,
              const std::string& format, const Args& args) override {
    r_->Eventf(obj, type, reason, format, args);
  }
  void AnnotatedEventf(const kube::Object& obj, const kube::StringMap& annotations,
                       const std::string& type, const std::string& reason,
                       const std::string& format, const Args& args) override {
    r_->AnnotatedEventf(obj, annotations, type, reason, format, args);
  }
  void EventWithGVK(const Context& ctx, const client::NamespacedName& key,
                    const kube::GroupVersionKind& gvk, const std::string& type,
                    const std::string& reason, const std::string& message) override {
    Unstructured u;
    if (Read(ctx, key, gvk, u)) r_->Event(u, type, reason, message);
  }
  void EventWithGVKf(const Context& ctx, const client::NamespacedName& key,
                     const kube::GroupVersionKind& gvk, const std::string& type,
                     const std::string& reason, const std::string& format,
                     const Args& args) override {
    Unstructured u;
    if (Read(ctx, key, gvk, u)) r_->Eventf(u, type, reason, format, args);
  }

 private:
  bool Read(const Context& ctx, const client::NamespacedName& key,
            const kube::GroupVersionKind& gvk, Unstructured& u) {
    u.SetGroupVersionKind(gvk);
    if (platform::Status s = k8sclient_->Get(ctx, key, u); !s.ok()) {
      // The key/value logger has no warning level: this goes out as info.
      log_.Info("unable to get runtime object to record event", "namespaced", key.String(), "gvk",
                gvk.String());
      return false;
    }
    return true;
  }

  std::shared_ptr<EventRecorder> r_;
  std::shared_ptr<client::ObjectClient> k8sclient_;
  platform::log_::KVLogger log_;
};

}  // namespace

std::shared_ptr<EventRecorder> NewAPIEventRecorder(std::shared_ptr<kube::Client> c,
                                                   std::string component,
                                                   platform::log_::KVLogger log) {
  return std::make_shared<APIEventRecorder>(std::move(c), std::move(component), std::move(log));
}

platform::Result<std::shared_ptr<Recorder>> NewRecorder(
    std::shared_ptr<EventRecorder> recorder, std::shared_ptr<client::ObjectClient> reader,
    const platform::log_::KVLogger* log) {
  if (!recorder || !reader || log == nullptr || log->sink() == nullptr) {
    return platform::Status::Error("invalid arguments passed to NewRecorder");
  }
  return std::shared_ptr<Recorder>(std::make_shared<RecorderImpl>(
      std::move(recorder), std::move(reader), log->WithValues("sub-component", "event-recorder")));
}

}  // namespace extensions::pkg::kubernetes::event
