#ifndef INFORMER_PKG_CACHE_PROCESSOR_H_
#define INFORMER_PKG_CACHE_PROCESSOR_H_

// The fan-out from an informer's store to its handlers. Each handler has a
// listener with an unbounded buffer whose notifications a thread of the
// listeners' shared pool hands to the handler in order, one at a time, while
// there are any: whoever distributes never waits for a handler, however
// slow, a slow handler holds up no other, and a listener with nothing
// buffered holds no thread.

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

// One handler's buffer and its delivery.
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
  // Starts delivering.
  void Start();
  // Drops what is still buffered and lets the delivery end after the
  // notification in hand, without waiting for it.
  void EndDelivery();
  // EndDelivery, then waits for the delivery's end, unless called from the
  // delivering thread (by the handler).
  void Stop();

  const std::shared_ptr<ResourceEventHandler>& handler() const { return handler_; }
  // Whether Stop has begun: nothing buffered is delivered from then on.
  bool stopped() const;
  // Whether the caller is the delivering thread.
  bool OnOwnThread() const;
  // Whether the delivery is past its last handler call (or never
  // started), so that waiting for it cannot wait for the handler.
  bool finished() const;

 private:
  // Under mu_: posts the delivery to the pool unless it is posted already
  // or there is nothing to deliver.
  void ScheduleLocked();
  // The delivery: hands out what is buffered until nothing is left or the
  // listener stopped.
  void Drain();
  // Hands `n` to the handler; a throw is logged and the listener goes on.
  void Deliver(const Notification& n);

  std::shared_ptr<ResourceEventHandler> handler_;
  platform::log_::KVLogger log_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Notification> pending_;
  bool started_ = false;
  bool stopped_ = false;
  // A delivery is posted or running; Stop waits on `drained_` for its end.
  bool scheduled_ = false;
  std::condition_variable drained_;
  // The thread of the running delivery.
  std::thread::id delivering_;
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
  // Forgets the listener of `handler` and stops it, waiting for its
  // delivery; false when there is none. Called by that handler itself it
  // does not wait: the handler hears nothing after the call in progress,
  // and the processor waits for its delivery later.
  bool RemoveListener(const std::shared_ptr<ResourceEventHandler>& handler);
  // Hands `n` to every listener in order of registration.
  void Distribute(const Notification& n);
  // Start, blocks until `stop` ends, then Stop.
  void Run(const platform::Context& stop);
  // Starts every listener, and those added later at once.
  void Start();
  // Stops every listener and waits for their deliveries; nothing starts
  // from then on.
  void Stop();

 private:
  // Takes out the retired listeners whose deliveries are done with
  // handlers.
  std::vector<std::shared_ptr<ProcessorListener>> TakeFinishedLocked();

  std::shared_mutex listeners_lock_;
  std::vector<std::shared_ptr<ProcessorListener>> listeners_;
  // Listeners removed by their own handlers, kept until their deliveries
  // can be waited for from another thread.
  std::vector<std::shared_ptr<ProcessorListener>> retired_;
  bool listeners_started_ = false;
  bool stopped_ = false;
};

}  // namespace informer::pkg::cache

#endif  // INFORMER_PKG_CACHE_PROCESSOR_H_
