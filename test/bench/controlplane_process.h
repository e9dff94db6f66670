#ifndef TEST_BENCH_CONTROLPLANE_PROCESS_H_
#define TEST_BENCH_CONTROLPLANE_PROCESS_H_

// The local control plane in a child process of its own, so that what it
// keeps and the CPU it spends stay out of the benchmark's own figures. The
// child serves TLS on loopback and answers questions about the events it
// holds over a pipe.
//
//   auto cp = ControlPlaneProcess::Start();  // before any thread starts
//   ... dial 127.0.0.1:cp->port() as "cp", trusting cp->ca_pem() ...
//   cp->WaitForEvents(n, std::chrono::seconds(60));

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/status/status.h"

namespace test::bench {

class ControlPlaneProcess {
 public:
  // The name in the server's certificate.
  static constexpr char kServerName[] = "cp";

  // Forks the child and waits until it listens. Call before the process
  // starts any thread: only the calling thread survives a fork.
  static platform::Result<std::unique_ptr<ControlPlaneProcess>> Start();
  // Stops the child and reaps it.
  ~ControlPlaneProcess();
  ControlPlaneProcess(const ControlPlaneProcess&) = delete;
  ControlPlaneProcess& operator=(const ControlPlaneProcess&) = delete;

  int port() const { return port_; }
  // The root certificate the server's chain leads to.
  const std::string& ca_pem() const { return ca_pem_; }

  // Whether the server holds at least `n` events within `timeout`.
  bool WaitForEvents(size_t n, std::chrono::milliseconds timeout);
  // The events held whose resource is `resource` and whose event type is
  // `type` (an ingest EventType value); -1 when the child does not answer.
  long CountEvents(const std::string& resource, int type);

 private:
  ControlPlaneProcess() = default;
  // One request line, one answer line.
  std::string Ask(const std::string& line);

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int port_ = 0;
  std::string ca_pem_;
};

}  // namespace test::bench

#endif  // TEST_BENCH_CONTROLPLANE_PROCESS_H_
