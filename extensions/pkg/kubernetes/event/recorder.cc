#include "extensions/pkg/kubernetes/event/recorder.h"

namespace extensions::pkg::kubernetes::event {

using platform::Context;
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
    r_->Event(obj, type, reason, Sprintf(format, args));
  }
  void AnnotatedEventf(const kube::Object& obj, const kube::StringMap& annotations,
                       const std::string& type, const std::string& reason,
                       const std::string& format, const Args& args) override {
    r_->AnnotatedEvent(obj, annotations, type, reason, Sprintf(format, args));
  }
  void EventWithGVK(const Context& ctx, const kube::ObjectKey& key,
                    const kube::GroupVersionKind& gvk, const std::string& type,
                    const std::string& reason, const std::string& message) override {
    Unstructured u;
    if (Read(ctx, key, gvk, u)) r_->Event(u, type, reason, message);
  }
  void EventWithGVKf(const Context& ctx, const kube::ObjectKey& key,
                     const kube::GroupVersionKind& gvk, const std::string& type,
                     const std::string& reason, const std::string& format,
                     const Args& args) override {
    Unstructured u;
    if (Read(ctx, key, gvk, u)) r_->Event(u, type, reason, Sprintf(format, args));
  }

 private:
  bool Read(const Context& ctx, const kube::ObjectKey& key, const kube::GroupVersionKind& gvk,
            Unstructured& u) {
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
