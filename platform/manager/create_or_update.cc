/*
 * Reads an object, lets the caller's function change it in place, then creates it, updates it or
 * leaves it alone. The read decides between creating and updating, and JSON snapshots from before
 * and after the mutation decide whether an update is written. An error other than "not found" from
 * the read ends the call before any write.
 */
#include "platform/manager/create_or_update.h"

#include "platform/kube/errors.h"
#include "platform/manager/convert.h"

namespace platform::manager {

const char* OperationResultName(OperationResult r) {
  switch (r) {
    case OperationResult::kNone:
      return "unchanged";
    case OperationResult::kCreated:
      return "created";
    case OperationResult::kUpdated:
      return "updated";
  }
  // Reached only by a value outside the enumerators.
  return "unchanged";
}

namespace {
Status MutateKeepingKey(const MutateFunc& mutate, kube::Object* obj) {
  // A copy, because `mutate` may overwrite the names it is compared with.
  kube::ObjectKey key{obj->GetNamespace(), obj->GetName()};
  if (auto s = mutate(obj); !s.ok()) return s;
  if (obj->GetNamespace() != key.namespace_ || obj->GetName() != key.name) {
    return Status::Error("MutateFn cannot mutate object name and/or object namespace");
  }
  return Status();
}
}  // namespace

Result<OperationResult> CreateOrUpdate(const Context& ctx, Client& c, kube::Object* obj,
                                       const MutateFunc& mutate) {
  // Saved first, since Get writes into the same object.
  kube::ObjectKey key{obj->GetNamespace(), obj->GetName()};
  auto kind = c.scheme()->ObjectKind(*obj);
  if (!kind.ok()) return kind.status();
  auto s = c.Get(ctx, key, obj);
  if (kube::IsNotFound(s)) {
    // Get may have left the object half-filled; start again from the key.
    // The key came from this object, which takes it back.
    obj->SetNamespace(key.namespace_).IgnoreError();
    obj->SetName(key.name).IgnoreError();
    if (auto m = MutateKeepingKey(mutate, obj); !m.ok()) return m;
    if (auto cs = c.Create(ctx, obj); !cs.ok()) return cs;
    return OperationResult::kCreated;
  }
  if (!s.ok()) return s;
  // Must precede the mutation, which overwrites the state that was read.
  auto before = ToJSON(*obj, c.scheme().get());
  if (!before.ok()) return before.status();
  if (auto m = MutateKeepingKey(mutate, obj); !m.ok()) return m;
  auto after = ToJSON(*obj, c.scheme().get());
  if (!after.ok()) return after.status();
  if (*before == *after) return OperationResult::kNone;
  if (auto us = c.Update(ctx, obj); !us.ok()) return us;
  return OperationResult::kUpdated;
}

}  // namespace platform::manager
