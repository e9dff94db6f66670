#ifndef PLATFORM_MANAGER_READER_H_
#define PLATFORM_MANAGER_READER_H_

// Reading objects by key or by listing, from a cache or from the API server.

#include <memory>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/kube/gvk.h"
#include "platform/kube/object.h"
#include "platform/kube/unstructured.h"
#include "platform/manager/convert.h"
#include "platform/status/status.h"

namespace platform::manager {

struct ListOptions {
  // Empty: every namespace.
  std::string namespace_;
  std::string label_selector;
  // Exact terms only ("metadata.name=x").
  std::string field_selector;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Fills `out` (typed or unstructured); its kind comes from the scheme for
  // typed objects, else from the object itself. A missing object is an API
  // NotFound error.
  virtual Status Get(const Context& ctx, const kube::ObjectKey& key, kube::Object* out) = 0;
  // Copies of the objects of `gvk` that match `opts`.
  virtual Result<std::vector<kube::Unstructured>> List(const Context& ctx,
                                                       const kube::GroupVersionKind& gvk,
                                                       const ListOptions& opts) = 0;
};

// Lists `gvk` into typed records.
template <typename T>
Result<std::vector<T>> ListAs(Reader& r, const Context& ctx, const kube::GroupVersionKind& gvk,
                              const ListOptions& opts = {}) {
  auto items = r.List(ctx, gvk, opts);
  if (!items.ok()) return items.status();
  std::vector<T> out;
  out.reserve(items->size());
  for (auto& u : *items) {
    T t;
    if (auto s = FromJSON(u.content(), &t); !s.ok()) return s;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_READER_H_
