#include "agent/cmd/agent/allocator.h"

#include <malloc.h>

#include <cstdlib>

namespace agent::cmd::agent {

void BoundMallocArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  // Fails only for an option the library does not know: the process then
  // runs as before.
  (void)mallopt(M_ARENA_MAX, kMallocArenas);
}

}  // namespace agent::cmd::agent
