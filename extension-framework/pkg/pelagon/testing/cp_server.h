#ifndef EXTENSION_FRAMEWORK_PKG_PELAGON_TESTING_CP_SERVER_H_
#define EXTENSION_FRAMEWORK_PKG_PELAGON_TESTING_CP_SERVER_H_

// A control-plane server on loopback for connection tests: TLS with a given
// key pair and chain, the token service and the ingest service, recording
// what the agent sent.

#include <grpcpp/server.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/v1alpha1/auth/token/tokenservice.grpc.pb.h"
#include "agent/v1alpha1/ingest/ingest.grpc.pb.h"

namespace extension_framework::pkg::pelagon::testing {

class ControlPlaneServer {
 public:
  // Serves on 127.0.0.1 with `key_pem` and `chain_pem` (leaf first).
  ControlPlaneServer(const std::string& key_pem, const std::string& chain_pem);
  ~ControlPlaneServer();

  int port() const { return port_; }
  // "localhost:<port>".
  std::string address() const { return "localhost:" + std::to_string(port_); }

  // Token the Refresh call answers with.
  void set_refresh_token(std::string t);
  // Ends the next `n` PutEvents streams as soon as they open, with OK.
  void EndNextStreams(int n);

  // Authorization values of every call and stream, in order.
  std::vector<std::string> authorizations() const;
  // The :authority of every call.
  std::vector<std::string> authorities() const;
  // Events received (cluster_id of each), in order.
  std::vector<std::string> event_ids() const;
  int streams_opened() const;
  // Blocks until `n` events arrived or 10 s passed; true on success.
  bool WaitForEvents(size_t n) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace extension_framework::pkg::pelagon::testing

#endif  // EXTENSION_FRAMEWORK_PKG_PELAGON_TESTING_CP_SERVER_H_
