#ifndef PLATFORM_MANAGER_CREATE_OR_UPDATE_H_
#define PLATFORM_MANAGER_CREATE_OR_UPDATE_H_

// Creates an object or brings an existing one to the wanted state, writing
// only when the mutation changed something.

#include <functional>

#include "platform/manager/client.h"

namespace platform::manager {

enum class OperationResult { kNone, kCreated, kUpdated };

// "unchanged", "created", "updated".
const char* OperationResultName(OperationResult r);

// Mutates the object in place; must not change its name or namespace.
using MutateFunc = std::function<Status(kube::Object* obj)>;

// Reads the object named by `obj` through `c` into `obj`. When it does not
// exist, `mutate` runs and the object is created. Otherwise `mutate` runs on
// the current object and the object is updated only when its JSON form then
// differs from what was read (deep comparison).
Result<OperationResult> CreateOrUpdate(const Context& ctx, Client& c, kube::Object* obj,
                                       const MutateFunc& mutate);

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_CREATE_OR_UPDATE_H_
