#ifndef INFORMER_PKG_SYNC_MERGE_H_
#define INFORMER_PKG_SYNC_MERGE_H_

// Merged stop signals: one context that ends with the first of several.

#include <utility>
#include <vector>

#include "platform/context/context.h"

namespace informer::pkg::sync {

// A context that ends when any of `inputs` ends or when the returned function
// is called (any number of times).
std::pair<platform::Context, platform::CancelFunc> Merge(
    const std::vector<platform::Context>& inputs);

}  // namespace informer::pkg::sync

#endif  // INFORMER_PKG_SYNC_MERGE_H_
