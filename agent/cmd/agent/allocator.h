#ifndef AGENT_CMD_AGENT_ALLOCATOR_H_
#define AGENT_CMD_AGENT_ALLOCATOR_H_

// The C library's allocator bounded to a few arenas. glibc gives a thread
// that finds every arena taken an arena of its own, up to eight per
// processor, and keeps each arena's free memory for later: the agent's
// pools start and end threads as work comes, and at rest it held some 40
// arenas for 28 threads, megabytes of them free.

namespace agent::cmd::agent {

// The arenas the allocator may make. One: the threads here mostly wait and
// seldom contend for it (the event stream and the listings ran as fast with
// it), and each further arena keeps free memory of its own.
inline constexpr int kMallocArenas = 1;

// Bounds the arenas to kMallocArenas, unless MALLOC_ARENA_MAX is set (it
// then holds, as glibc reads it). Before the process starts threads.
void BoundMallocArenas();

}  // namespace agent::cmd::agent

#endif  // AGENT_CMD_AGENT_ALLOCATOR_H_
