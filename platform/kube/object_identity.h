#ifndef PLATFORM_KUBE_OBJECT_IDENTITY_H_
#define PLATFORM_KUBE_OBJECT_IDENTITY_H_

// What names an object whose JSON text cannot be decoded (nested deeper
// than the reader takes, say), read from the text without building its
// value: so that such an object is told of, and skipped, alone, while the
// watch or the listing that brought it goes on.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/kube/unstructured.h"
#include "platform/status/status.h"

namespace platform::kube {

// The fields that name an object; each empty when the text has none.
struct ObjectIdentity {
  std::string api_version = {};
  std::string kind = {};
  std::string ns = {};
  std::string name = {};
  std::string resource_version = {};
  std::string uid = {};
};

// A string value longer than this is not kept (names are at most 253
// bytes).
inline constexpr size_t kMaxIdentityField = 1024;

// The identity of the object whose JSON text is `text`: its apiVersion,
// kind and metadata's namespace, name, resourceVersion and uid, wherever
// they stand in it. One pass without recursion, holding a bit per level of
// nesting besides the values kept. The whole text must be well-formed JSON
// (of any depth) whose value is an object; otherwise an error naming a byte
// offset, never the text.
Result<ObjectIdentity> ScanObjectIdentity(std::string_view text);

// A watch event read the same way: its type and its object's identity.
struct WatchEventIdentity {
  std::string type;
  ObjectIdentity object;
};
Result<WatchEventIdentity> ScanWatchEventIdentity(std::string_view text);

// The object that stands for one that cannot be decoded: its identity
// alone (the fields found).
Unstructured IdentityObject(const ObjectIdentity& id);

// The error of an object that cannot be decoded for `cause`: it names the
// object's kind, namespace, name and resourceVersion, never its content.
Status UndecodableObjectError(const ObjectIdentity& id, const Status& cause);

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_OBJECT_IDENTITY_H_
