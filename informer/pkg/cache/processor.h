#ifndef INFORMER_PKG_CACHE_PROCESSOR_H_
#define INFORMER_PKG_CACHE_PROCESSOR_H_

// The fan-out from an informer's store to its handlers. Each handler has a
// listener with an unbounded buffer and a thread of its own that calls the
// handler, so whoever distributes never waits for a handler, however slow.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <variant>
#include <vector>

#include "informer/pkg/cache/handler.h"
#include "platform/context/context.h"
#include "platform/log/kv.h"

namespace informer::pkg::cache {

struct AddNotification {
  ObjectPtr new_obj;
};
struct UpdateNotification {
  ObjectPtr old_obj;
  ObjectPtr new_obj;
};
struct DeleteNotification {
  ObjectPtr old_obj;
};
using Notification = std::variant<AddNotification, UpdateNotification, DeleteNotification>;

// One handler's buffer and delivering thread.
class ProcessorListener {
 public:
  // `initial_buffer_size` is how many notifications the buffer holds before
  // it first grows. A handler's throw is logged to `log`.
  ProcessorListener(std::shared_ptr<ResourceEventHandler> handler, size_t initial_buffer_size,
                    platform::log_::KVLogger log = {});
  ~ProcessorListener();
  ProcessorListener(const ProcessorListener&) = delete;
  ProcessorListener& operator=(const ProcessorListener&) = delete;

  // Buffers `n`; never waits for the handler. Ignored once stopped.
  void Add(Notification n);
  // Starts the delivering thread.
  void Start();
  // Drops what is still buffered and lets the thread end after the
  // notification in hand, without waiting for it.
  void EndDelivery();
  // EndDelivery, then waits for the thread, unless called from that thread
  // (by the handler).
  void Stop();

  const std::shared_ptr<ResourceEventHandler>& handler() const { return handler_; }
  // Whether Stop has begun: nothing buffered is delivered from then on.
  bool stopped() const;
  // Whether the caller is the delivering thread.
  bool OnOwnThread() const;
  // Whether the delivering thread is past its last handler call (or never
  // started), so that joining it cannot wait for the handler.
  bool finished() const;

 private:
  void Run();
  // Hands `n` to the handler; a throw is logged and the listener goes on.
  void Deliver(const Notification& n);

  std::shared_ptr<ResourceEventHandler> handler_;
  platform::log_::KVLogger log_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Notification> pending_;
  bool stopped_ = false;
  bool finished_ = false;
  std::thread thread_;
  // The delivering thread's id, kept after it was joined.
  std::thread::id thread_id_;
  // Serialises joins: Stop may come from the processor and a remover at once.
  std::mutex join_mu_;
};

// The listeners of one informer.
class SharedProcessor {
 public:
  SharedProcessor() = default;
  ~SharedProcessor();
  SharedProcessor(const SharedProcessor&) = delete;
  SharedProcessor& operator=(const SharedProcessor&) = delete;

  // Appends a listener; starts it at once when the processor runs.
  void AddListener(std::shared_ptr<ProcessorListener> listener);
  // Forgets the listener of `handler` and stops it, waiting for its thread;
  // false when there is none. Called by that handler itself it does not
  // wait: the handler hears nothing after the call in progress, and its
  // thread is joined later by the processor.
  bool RemoveListener(const std::shared_ptr<ResourceEventHandler>& handler);
  // Hands `n` to every listener in order of registration.
  void Distribute(const Notification& n);
  // Starts every listener, blocks until `stop` ends, then stops them all.
  void Run(const platform::Context& stop);

 private:
  // Takes out the retired listeners whose threads are done with handlers.
  std::vector<std::shared_ptr<ProcessorListener>> TakeFinishedLocked();

  std::shared_mutex listeners_lock_;
  std::vector<std::shared_ptr<ProcessorListener>> listeners_;
  // Listeners removed by their own handlers, kept until their threads can
  // be joined from another thread.
  std::vector<std::shared_ptr<ProcessorListener>> retired_;
  bool listeners_started_ = false;
  bool stopped_ = false;
};

}  // namespace informer::pkg::cache

#endif  // INFORMER_PKG_CACHE_PROCESSOR_H_
