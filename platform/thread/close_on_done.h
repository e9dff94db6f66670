#ifndef PLATFORM_THREAD_CLOSE_ON_DONE_H_
#define PLATFORM_THREAD_CLOSE_ON_DONE_H_

// Closes something from outside once a context ends: a stream a blocked
// send waits on, a server whose listen loop holds its caller. The close
// runs on a thread of its own, since a context's callbacks must not block.
//
//   platform::thread::CloseOnDone closer(ctx, [&] { stream->Close(); });
//   Send(...);   // returns once the stream is closed
//
// Stop, or the destructor, ends the wait early: the close then runs only if
// the context had ended, and has returned when Stop does.

#include <functional>

#include "platform/context/context.h"
#include "platform/thread/group.h"

namespace platform::thread {

class CloseOnDone {
 public:
  CloseOnDone(const platform::Context& ctx, std::function<void()> close);
  ~CloseOnDone() { Stop(); }
  CloseOnDone(const CloseOnDone&) = delete;
  CloseOnDone& operator=(const CloseOnDone&) = delete;

  // Ends the wait and joins the thread; may be called more than once.
  void Stop();

 private:
  Group group_;
};

}  // namespace platform::thread

#endif  // PLATFORM_THREAD_CLOSE_ON_DONE_H_
