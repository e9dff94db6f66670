#ifndef API_MACHINERY_PKG_RESOURCE_RESOURCE_OBJECT_H_
#define API_MACHINERY_PKG_RESOURCE_RESOURCE_OBJECT_H_

// The Kubernetes object view of control-plane resource messages, so that a
// resource can pass where generic object code expects one (caches, key
// functions). Generated message classes are final, so the view is an adapter
// over a message rather than a subclass of it.
//
// The view's namespace is the resource identifier and its name is the full
// name's `name`. A resource cannot be renamed, re-namespaced, re-identified
// or re-kinded through the view: those setters fail with "not implemented"
// and change nothing. Labels and annotations are stored as copies; every
// other setter has no effect.

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "api-machinery/pkg/rid/rid.h"
#include "pb/core/v1alpha1/object/meta.pb.h"
#include "platform/kube/object.h"
#include "ref/pkg/v1alpha1/ref.h"

namespace api_machinery::pkg::resource {

using StringProtoMap = google::protobuf::Map<std::string, std::string>;

// The error of the refused setters: "not implemented".
const platform::Status& ErrNotImplemented();

// "rid:<short>:<part>:<part>...", parts copied as they are.
rid::RID MakeRID(std::string_view short_name, std::initializer_list<std::string_view> parts);

// Traits name the member's group and kind and build its identifier:
//   static constexpr std::string_view kGroup, kKind;
//   static rid::RID RID(const Msg& msg);
// Msg must have `full_name` (with `name`) and `meta` fields.
template <typename Msg, typename Traits>
class ResourceObject : public platform::kube::Object, public ref::pkg::v1alpha1::SelfAccessor {
 public:
  using Meta = qalm::machinery::v1alpha1::object::Meta;

  // A view over `msg`, which the caller keeps alive; nullptr stands for an
  // absent message.
  explicit ResourceObject(Msg* msg) : msg_(msg) {}
  // A view that owns its message.
  explicit ResourceObject(std::unique_ptr<Msg> owned)
      : owned_(std::move(owned)), msg_(owned_.get()) {}

  // The message underneath (nullptr when absent).
  Msg* message() const { return msg_; }

  rid::RID RID() const { return Traits::RID(msg()); }

  qalm::machinery::v1alpha1::object::Reference SelfReference() const override {
    qalm::machinery::v1alpha1::object::Reference ref;
    ref.set_rid(RID().str());
    ref.set_uid(msg().meta().uid());
    return ref;
  }

  platform::kube::GroupVersionKind GetObjectKind() const override {
    return {std::string(Traits::kGroup), "v1alpha1", std::string(Traits::kKind)};
  }
  platform::Status SetObjectKind(const platform::kube::GroupVersionKind&) override {
    return ErrNotImplemented();
  }

  std::string GetNamespace() const override { return RID().str(); }
  std::string GetName() const override { return msg().full_name().name(); }
  std::string GetGenerateName() const override { return ""; }
  std::string GetUID() const override { return msg().meta().uid(); }
  std::string GetResourceVersion() const override { return msg().meta().resource_version(); }
  // The metadata's generation is not consulted.
  int64_t GetGeneration() const override { return 0; }
  std::string GetCreationTimestamp() const override { return ""; }
  std::string GetDeletionTimestamp() const override { return ""; }
  platform::kube::StringMap GetLabels() const override { return ToStringMap(LabelsMap()); }
  platform::kube::StringMap GetAnnotations() const override {
    return ToStringMap(AnnotationsMap());
  }

  // The metadata's maps themselves (changes through them change the message),
  // or nullptr when the message or its metadata is absent.
  StringProtoMap* LabelsMap() const {
    return HasMeta() ? msg_->mutable_meta()->mutable_labels() : nullptr;
  }
  StringProtoMap* AnnotationsMap() const {
    return HasMeta() ? msg_->mutable_meta()->mutable_annotations() : nullptr;
  }

  platform::Status SetNamespace(const std::string&) override { return ErrNotImplemented(); }
  platform::Status SetName(const std::string&) override { return ErrNotImplemented(); }
  platform::Status SetGenerateName(const std::string&) override { return ErrNotImplemented(); }
  platform::Status SetUID(const std::string&) override { return ErrNotImplemented(); }
  platform::Status SetResourceVersion(const std::string&) override { return {}; }

  // Store a copy of `labels`, creating the metadata when the message has none.
  platform::Status SetLabels(const platform::kube::StringMap& labels) override {
    if (msg_ != nullptr) CopyInto(labels, msg_->mutable_meta()->mutable_labels());
    return {};
  }
  platform::Status SetAnnotations(const platform::kube::StringMap& annotations) override {
    if (msg_ != nullptr) CopyInto(annotations, msg_->mutable_meta()->mutable_annotations());
    return {};
  }

  // A view owning a full clone of the message; nullptr for an absent message.
  std::unique_ptr<platform::kube::Object> DeepCopyObject() const override {
    if (msg_ == nullptr) return nullptr;
    return std::make_unique<ResourceObject>(std::make_unique<Msg>(*msg_));
  }

 private:
  const Msg& msg() const { return msg_ != nullptr ? *msg_ : Msg::default_instance(); }
  bool HasMeta() const { return msg_ != nullptr && msg_->has_meta(); }

  static platform::kube::StringMap ToStringMap(const StringProtoMap* m) {
    if (m == nullptr) return {};
    return platform::kube::StringMap(m->begin(), m->end());
  }
  static void CopyInto(const platform::kube::StringMap& from, StringProtoMap* to) {
    to->clear();
    for (const auto& [k, v] : from) (*to)[k] = v;
  }

  std::unique_ptr<Msg> owned_;
  Msg* msg_;
};

}  // namespace api_machinery::pkg::resource

#endif  // API_MACHINERY_PKG_RESOURCE_RESOURCE_OBJECT_H_
