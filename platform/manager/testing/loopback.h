#ifndef PLATFORM_MANAGER_TESTING_LOOPBACK_H_
#define PLATFORM_MANAGER_TESTING_LOOPBACK_H_

// Loopback connections for the tests and benchmarks of the probe server,
// whose clients come from addresses of their own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace platform::manager::testing {

// 127.0.0.<host>:<port>.
inline sockaddr_in Loopback(int host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7f000000 | static_cast<uint32_t>(host));
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// Binds `fd` to 127.0.0.<host> and connects it to 127.0.0.1:<port>; false
// on failure (a non-blocking connect under way is none).
inline bool ConnectFrom(int fd, int host, int port) {
  const sockaddr_in from = Loopback(host, 0);
  const sockaddr_in to = Loopback(1, port);
  return bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
         (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 ||
          errno == EINPROGRESS);
}

}  // namespace platform::manager::testing

#endif  // PLATFORM_MANAGER_TESTING_LOOPBACK_H_
