#ifndef EXTENSIONS_PKG_KUBERNETES_CLIENT_APPLY_ANNOTATIONS_H_
#define EXTENSIONS_PKG_KUBERNETES_CLIENT_APPLY_ANNOTATIONS_H_

// The last-applied annotation of client-side apply.

#include <string>

#include "platform/kube/unstructured.h"
#include "platform/status/status.h"

namespace extensions::pkg::kubernetes::client {

inline constexpr char kLastAppliedConfigAnnotation[] =
    "kubectl.kubernetes.io/last-applied-configuration";

// The object as JSON the way the unstructured scheme writes it (Go
// encoding, trailing newline).
platform::Result<std::string> EncodeObject(const platform::kube::Unstructured& obj);

// The configuration to apply: the object without the last-applied
// annotation; with `annotate` that encoding is put into the annotation and
// the object encoded again. The object's annotation is put back afterwards
// (an empty value when there was none).
platform::Result<std::string> GetModifiedConfiguration(platform::kube::Unstructured& obj,
                                                       bool annotate);
// Sets the last-applied annotation to the object's own configuration.
platform::Status CreateApplyAnnotation(platform::kube::Unstructured& obj);
// The last-applied bytes; empty (no error) when absent.
platform::Result<std::string> GetOriginalConfiguration(const platform::kube::Unstructured& obj);
// Puts `original` under the last-applied key when it is not empty.
platform::Status SetOriginalConfiguration(platform::kube::Unstructured& obj,
                                          const std::string& original);

}  // namespace extensions::pkg::kubernetes::client

#endif  // EXTENSIONS_PKG_KUBERNETES_CLIENT_APPLY_ANNOTATIONS_H_
