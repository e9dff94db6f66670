#ifndef PLATFORM_KUBE_RESOLVER_H_
#define PLATFORM_KUBE_RESOLVER_H_

// Name lookups for the transport's own connections, on a thread of their
// own: a lookup may take seconds (a slow or unreachable name server), and
// the thread that asks drives every stream of the process.

#include <sys/socket.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/status/status.h"

namespace platform::kube {

// One address of a server, as connect takes it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t len = 0;

  int family() const { return storage.ss_family; }
  // "127.0.0.1:443" or "[::1]:443".
  std::string ToString() const;
};

// The most addresses of one name kept: a lookup may answer many, and each
// is a connection attempt.
inline constexpr size_t kMaxAddresses = 16;

// `found` in the order to try them: the families alternate, starting with
// that of the first, each family in its own order (as the lookup sorted
// them), so that one family whose addresses are all unreachable delays the
// other by one attempt at most. At most kMaxAddresses are kept.
std::vector<SocketAddress> InterleaveFamilies(const std::vector<SocketAddress>& found);

// Looks names up one at a time on a thread of its own, started by the first
// lookup and stopped with the resolver.
class Resolver {
 public:
  // The addresses of a name in the order to try them, or why there are
  // none.
  using Done = std::function<void(Result<std::vector<SocketAddress>>)>;

  Resolver() = default;
  ~Resolver() { Stop(); }
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Looks up `host` (a name, or an address without brackets) for TCP to
  // `port` (digits); `done` is called once on the resolver's thread, with an
  // error for lookups still queued when the resolver stops. Safe from any
  // thread.
  void Resolve(std::string host, std::string port, Done done);
  // Ends the thread once the lookup under way returns.
  void Stop();

 private:
  struct Job {
    std::string host;
    std::string port;
    Done done;
  };
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_RESOLVER_H_
