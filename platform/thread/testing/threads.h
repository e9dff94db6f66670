#ifndef PLATFORM_THREAD_TESTING_THREADS_H_
#define PLATFORM_THREAD_TESTING_THREADS_H_

// How many threads the process has, for tests that hold a component to the
// threads it may start, and what the calling thread is named.

#include <pthread.h>

#include <filesystem>
#include <string>

namespace platform::thread::testing {

// The threads of this process (its entries under /proc/self/task).
inline int ThreadsOfThisProcess() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)task;
    ++n;
  }
  return n;
}

// The name of the calling thread, as a listing of the process shows it.
inline std::string NameOfThisThread() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

}  // namespace platform::thread::testing

#endif  // PLATFORM_THREAD_TESTING_THREADS_H_
