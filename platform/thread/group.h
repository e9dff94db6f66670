#ifndef PLATFORM_THREAD_GROUP_H_
#define PLATFORM_THREAD_GROUP_H_

// A group of threads bound to a context: the group's context ends when the
// parent ends, when any thread returns an error, when its owner cancels it,
// or when the group has been waited for; Wait returns the first error. The
// destructor waits, so no thread outlives its group.
//
//   platform::thread::Group group(ctx);
//   group.Go([&] { return Fetch(group.context()); });
//   group.Go([&] { return Serve(group.context()); });
//   platform::Status first = group.Wait();
//
// An owner whose threads run until it goes cancels the group first, in its
// own destructor (the group, declared after what its threads use, then
// joins them):
//   ~Watcher() { group_.Cancel(); }

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/context/context.h"
#include "platform/status/status.h"

namespace platform::thread {

// Threads started by Go run until they return; none is detached.
class Group {
 public:
  explicit Group(const platform::Context& parent);
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // The group's context.
  const platform::Context& context() const { return ctx_; }
  // Runs `fn` on a thread of its own; a throw from it counts as its error.
  // May be called from a thread of the group, also while Wait runs: Wait
  // then joins the new thread too.
  void Go(std::function<platform::Status()> fn);
  // Waits for every thread, ends the group's context and returns the first
  // error. A Wait while another one runs waits for that one to finish.
  platform::Status Wait();
  // Ends the group's context now, without waiting: the threads that watch
  // it return, and Wait joins them.
  void Cancel() { cancel_(); }

 private:
  explicit Group(std::pair<platform::Context, platform::CancelFunc> ctx);
  platform::Context ctx_;
  platform::CancelFunc cancel_;
  std::mutex mu_;
  platform::Status first_;
  std::vector<std::thread> threads_;
  // A Wait is joining threads; the others wait on `joined_`.
  bool waiting_ = false;
  std::condition_variable joined_;
};

}  // namespace platform::thread

#endif  // PLATFORM_THREAD_GROUP_H_
