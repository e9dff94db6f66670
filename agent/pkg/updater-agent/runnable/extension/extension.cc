/*
 * Walks all Extensions and makes sure each one, and its integration, refers to an owner object.
 * Handle lists them and passes each to ProcessExtension, which reuses the owner reference it finds
 * or obtains an owner, stores the reference on the Extension, and then sees to the integration.
 * The order matters: the reference needs the uid that the server gives the owner, and the
 * integration gets the same reference. State lives on the API server alone, so a pass that stops
 * halfway is completed by a later one.
 */
#include "agent/pkg/updater-agent/runnable/extension/extension.h"

#include <nlohmann/json.hpp>

#include "agent/pkg/log/log.h"
#include "agent/pkg/updater-agent/controller/constants/constants.h"
#include "agent/pkg/updater-agent/runnable/recorder.h"
#include "platform/deployment/deployment.h"
#include "platform/kube/errors.h"

namespace agent::pkg::updater_agent::runnable::extension {

using platform::Context;
using platform::Result;
using platform::Status;
using platform::kube::OwnerReference;
using platform::kube::Unstructured;

namespace {

constexpr char kName[] = "extension-process-handler";
constexpr char kNameLabel[] = "pxq-extension-name";
constexpr char kNamespaceLabel[] = "pxq-extension-namespace";

// The kinds handled here share the owner's group and version, so only the plural name differs.
platform::kube::GroupVersionResource Resource(const std::string& plural) {
  const auto& gvk = controller::constants::ExtensionResourceOwnerGVK();
  return {gvk.group, gvk.version, plural};
}

std::string OwnerAPIVersion() {
  return controller::constants::ExtensionResourceOwnerGVK().GetGroupVersion().String();
}

void AppendOwnerRef(Unstructured& obj, const OwnerReference& ref) {
  nlohmann::json& refs = obj.content()["metadata"]["ownerReferences"];
  // Indexing creates a missing field as null, which becomes an empty array here; references
  // already present are kept.
  if (!refs.is_array()) refs = nlohmann::json::array();
  refs.push_back(
      {{"apiVersion", ref.api_version}, {"kind", ref.kind}, {"name", ref.name}, {"uid", ref.uid}});
}

}  // namespace

std::optional<OwnerReference> GetExtensionResourceOwnerRef(const Unstructured& obj) {
  const std::string api_version = OwnerAPIVersion();
  for (const auto& ref : obj.GetOwnerReferences()) {
    // The whole group and version must match, so a reference of the same kind under another
    // version does not count.
    if (ref.api_version == api_version &&
        ref.kind == controller::constants::ExtensionResourceOwnerGVK().kind) {
      return ref;
    }
  }
  return std::nullopt;
}

Unstructured GetExtensionResourceOwnerManifest(const Unstructured& ext) {
  Unstructured owner;
  // No namespace is set because the owner is cluster-scoped. Its name holds only the Extension's
  // name, so an Extension "web" in namespace "a" and one in "b" lead to the same owner; the labels
  // tell which of them holds it.
  owner.SetGroupVersionKind(controller::constants::ExtensionResourceOwnerGVK());
  // An Unstructured takes any metadata.
  owner.SetName(std::string(platform::deployment::kAgentNamespace) + "-" + ext.GetName())
      .IgnoreError();
  owner.SetLabels({{kNameLabel, ext.GetName()}, {kNamespaceLabel, ext.GetNamespace()}})
      .IgnoreError();
  owner.content()["spec"] = nlohmann::json::object();
  return owner;
}

Unstructured GetExtensionIntegrationManifest(const Unstructured& ext) {
  Unstructured integration;
  auto gvk = controller::constants::ExtensionResourceOwnerGVK();
  gvk.kind = "ExtensionIntegration";
  integration.SetGroupVersionKind(gvk);
  // An Unstructured takes any metadata.
  integration.SetName(ext.GetName()).IgnoreError();
  integration.SetNamespace(ext.GetNamespace()).IgnoreError();
  integration.content()["spec"] = nlohmann::json::object();
  return integration;
}

ExtensionHandler::ExtensionHandler(std::shared_ptr<platform::kube::Client> client,
                                   std::shared_ptr<runnable::EventRecorder> recorder)
    : client_(std::move(client)), recorder_(std::move(recorder)) {}

Status ExtensionHandler::Handle(const Context& parent) {
  // One deadline covers the list and the work on every Extension, so a slow start leaves less time
  // for the later ones.
  auto [ctx, cancel] = platform::WithTimeout(parent, kPassTimeout);
  // The empty namespace lists across all namespaces.
  auto list = client_->List(ctx, Resource("extensions"), "");
  if (!list.ok()) return Status::Wrap("error listing existing extensions, ", list.status());
  std::string errors;
  Status first;
  // A failed Extension does not stop the pass; the rest still get their turn.
  for (auto& ext : list->items) {
    if (Status err = ProcessExtension(ctx, ext); !err.ok()) {
      if (first.ok()) first = err;
      errors += (errors.empty() ? "" : "\n") + err.message();
    }
  }
  // A single failure is returned as it came. Two failures "a" and "b" become the message "a\nb",
  // with the first status as its cause.
  if (!first.ok()) return first.message() == errors ? first : Status::WithCause(errors, first);
  log_::FromContext(parent).Info("processed extensions");
  return Status();
}

Status ExtensionHandler::ProcessExtension(const Context& ctx, Unstructured& ext) {
  std::optional<OwnerReference> ref = GetExtensionResourceOwnerRef(ext);
  // A reference that has a uid is used as it stands, without reading the owner it names.
  if (!ref || ref->uid.empty()) {
    auto owner = CreateExtensionResourceOwner(ctx, ext);
    if (!owner.ok()) return owner.status();
    ref = OwnerReference{OwnerAPIVersion(), controller::constants::ExtensionResourceOwnerGVK().kind,
                         owner->GetName(), owner->GetUID()};
    AppendOwnerRef(ext, *ref);
    // Sends back the object as listed, with its resource version, so an Extension changed since
    // then makes this fail instead of losing that change.
    auto updated = client_->Update(ctx, Resource("extensions"), ext.GetNamespace(), ext);
    if (!updated.ok()) {
      return Status::Wrap("error setting owner references for extension " + ext.GetName() + ", ",
                          updated.status());
    }
  }
  // Runs also when the Extension already had its reference, so an integration that went missing is
  // made again.
  if (Status err = EnsureExtensionIntegration(ctx, ext, *ref); !err.ok()) {
    return Status::Wrap("error ensuring extension integration, ", err);
  }
  return Status();
}

Result<Unstructured> ExtensionHandler::CreateExtensionResourceOwner(const Context& ctx,
                                                                    const Unstructured& ext) {
  Unstructured manifest = GetExtensionResourceOwnerManifest(ext);
  auto created = client_->Create(ctx, Resource("extensionresourceowners"), "", manifest);
  // An owner left by an earlier pass is expected. The read that follows fetches the stored object
  // in both cases, with the uid and labels needed below.
  if (!created.ok() && !platform::kube::IsAlreadyExists(created.status())) {
    return Status::Wrap("error creating extension resource owner, ", created.status());
  }
  auto owner = client_->Get(ctx, Resource("extensionresourceowners"), "", manifest.GetName());
  if (!owner.ok()) return Status::Wrap("error getting extension resource owner, ", owner.status());
  // Owners are named after the Extension alone; one made for a namesake in
  // another namespace must not be shared, or deleting it takes both.
  const auto labels = owner->GetLabels();
  auto label = [&](const char* key) {
    auto it = labels.find(key);
    return it == labels.end() ? std::string() : it->second;
  };
  const std::string owned_name = label(kNameLabel);
  const std::string owned_namespace = label(kNamespaceLabel);
  if (owned_name == ext.GetName() && owned_namespace == ext.GetNamespace()) return owner;
  // Nothing deletes the owner of a deleted Extension, so a namesake made
  // later in another namespace takes over an owner whose Extension is gone.
  if (!owned_name.empty() && !owned_namespace.empty()) {
    auto owned = client_->Get(ctx, Resource("extensions"), owned_namespace, owned_name);
    if (owned.ok()) {
      return Status::Error("extension resource owner " + owner->GetName() +
                           " belongs to extension " + owned_namespace + "/" + owned_name +
                           ", not " + ext.GetNamespace() + "/" + ext.GetName());
    }
    // Only a definite "not found" frees the owner. After any other error its Extension may still
    // exist, so the owner is left alone.
    if (!platform::kube::IsNotFound(owned.status())) {
      return Status::Wrap("error getting extension " + owned_namespace + "/" + owned_name +
                              " of extension resource owner " + owner->GetName() + ", ",
                          owned.status());
    }
  }
  // Starts from the present labels so that unrelated ones survive.
  auto owner_labels = labels;
  owner_labels[kNameLabel] = ext.GetName();
  owner_labels[kNamespaceLabel] = ext.GetNamespace();
  if (Status err = owner->SetLabels(owner_labels); !err.ok()) {
    return Status::Wrap("error labelling extension resource owner, ", err);
  }
  // The resource version read above makes this fail if the owner changed.
  auto relabelled = client_->Update(ctx, Resource("extensionresourceowners"), "", *owner);
  if (!relabelled.ok()) {
    return Status::Wrap("error labelling extension resource owner, ", relabelled.status());
  }
  // Relabelling keeps the uid, so references that already name this owner stay valid.
  return relabelled;
}

Status ExtensionHandler::EnsureExtensionIntegration(const Context& ctx, const Unstructured& ext,
                                                    const OwnerReference& owner) {
  Unstructured manifest = GetExtensionIntegrationManifest(ext);
  const auto gvr = Resource("extensionintegrations");
  auto current = client_->Get(ctx, gvr, manifest.GetNamespace(), manifest.GetName());
  if (!current.ok() && platform::kube::IsNotFound(current.status())) {
    // The reference goes in with the create, so a new integration never exists without one.
    AppendOwnerRef(manifest, owner);
    auto created = client_->Create(ctx, gvr, manifest.GetNamespace(), manifest);
    if (!created.ok()) {
      return Status::Wrap("error creating extension integration, ", created.status());
    }
    return Status();
  }
  if (!current.ok()) return Status::Wrap("error getting extension integration, ", current.status());
  // Any reference of the owner kind is enough, whichever owner it names. This is what makes a
  // repeated pass write nothing.
  if (GetExtensionResourceOwnerRef(*current)) return Status();
  AppendOwnerRef(*current, owner);
  auto updated = client_->Update(ctx, gvr, current->GetNamespace(), *current);
  if (!updated.ok()) {
    return Status::Wrap(
        "error setting owner references for extension integration " + ext.GetName() + ", ",
        updated.status());
  }
  return Status();
}

Result<std::shared_ptr<runnable::Runnable>> NewHandler(platform::manager::Manager& mgr,
                                                       Context detach_ctx,
                                                       platform::log_::Logger log,
                                                       const std::vector<runnable::Option>& extra) {
  auto recorder = NewEventRecorder(mgr, kName, log);
  if (!recorder.ok()) return Status::Wrap("error creating event recorder: ", recorder.status());
  // Direct reads: a cluster-wide cache of Extensions may never sync.
  auto handler = std::make_shared<ExtensionHandler>(mgr.GetAPIClient(), *recorder);
  return runnable::New(kName, handler, HandlerOptions(detach_ctx, *recorder, log, extra));
}

}  // namespace agent::pkg::updater_agent::runnable::extension
