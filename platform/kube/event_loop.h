#ifndef PLATFORM_KUBE_EVENT_LOOP_H_
#define PLATFORM_KUBE_EVENT_LOOP_H_

// The thread that drives the transport's transfers (transport.h): work
// posted to it, descriptors in an epoll set, the timers of its drivers, and
// wake-ups. What happens on a descriptor or at a deadline is a driver's
// (curl_driver.h, h2_driver.h); the loop only waits and calls them. Internal
// to this package.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace platform::kube {

// A descriptor owned: closed with its owner.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd();
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  int get() const { return fd_; }

 private:
  int fd_;
};

// One kind of work of the loop; every call is on the loop's thread.
class Driver {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Driver() = default;
  // Runs what is due at `now` (every turn, before the wait).
  virtual void RunDue(Clock::time_point now) = 0;
  // After RunDue and Settle: the earliest deadline of what is left, if any.
  virtual std::optional<Clock::time_point> Next() const = 0;
  // A descriptor of this driver (see EventLoop::Add) is ready with epoll's
  // `events`; `key` is the one it was added with.
  virtual void OnReady(uint64_t /*key*/, uint32_t /*events*/) {}
  // After the turn's timers, and again after its wait: ends what is done.
  virtual void Settle() {}
  // The loop stops: whatever the driver carries ends.
  virtual void Shutdown() {}
};

// A wait of its own in place of the loop's epoll set (libcurl's poll).
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Waits for its descriptors or Interrupt, `ms` at most (-1: no bound).
  virtual void Wait(int ms) = 0;
  // Ends a Wait, now or the next one; any thread.
  virtual void Interrupt() = 0;
};

// The loop. Constructed idle; Start begins its thread.
class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  // Keys of descriptors are below this.
  static constexpr uint64_t kMaxKey = uint64_t{1} << 56;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Begins the thread, named `name`, which calls `drivers` in this order
  // each turn and waits in `waiter` (not owned) when one is given, else in
  // the epoll set. The drivers outlive the loop's thread.
  void Start(const char* name, std::vector<Driver*> drivers, Waiter* waiter = nullptr);
  // Ends the thread after its turn; the drivers are shut down on it. What
  // is posted after that is not run.
  void Stop();
  // Runs `f` on the loop's thread, at its next turn; any thread.
  void Post(std::function<void()> f);

  // On the loop's thread: puts `fd` of `driver` in the epoll set for
  // `events`, with `key` (below kMaxKey) for OnReady; changes what is asked
  // of one there already (false with errno when it cannot, e.g. ENOENT for
  // one not there); takes it out (one closed is out already).
  void Add(const Driver& driver, int fd, uint32_t events, uint64_t key);
  bool Modify(const Driver& driver, int fd, uint32_t events, uint64_t key);
  void Remove(int fd);

 private:
  // Runs what was posted; false once the loop stops.
  bool RunPosted();
  void Run();
  void Wake();
  // The epoll entry of `fd` of `driver`.
  uint64_t Tag(const Driver& driver, uint64_t key) const;

  OwnedFd epoll_;
  OwnedFd wake_;
  std::vector<Driver*> drivers_;
  Waiter* waiter_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  bool stop_ = false;
  std::deque<std::function<void()>> queue_;
};

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_EVENT_LOOP_H_
