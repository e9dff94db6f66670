#ifndef PLATFORM_THREAD_NAME_H_
#define PLATFORM_THREAD_NAME_H_

// Thread names: each thread the agent starts names itself after its owner,
// so that a listing of the process's threads (/proc/PID/task/*/comm, a
// debugger's) says whose each one is.

#include <string_view>

namespace platform::thread {

// Names the calling thread `name`, cut to the 15 bytes Linux keeps.
void SetThreadName(std::string_view name);

}  // namespace platform::thread

#endif  // PLATFORM_THREAD_NAME_H_
