#include "platform/thread/name.h"

#include <pthread.h>

#include <string>

namespace platform::thread {

void SetThreadName(std::string_view name) {
  // The kernel refuses a name of more than 15 bytes rather than cutting it.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace platform::thread
