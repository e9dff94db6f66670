#include "platform/rpc/poller.h"

#include <grpcpp/completion_queue.h>

#include <cstdlib>
#include <thread>

#include "platform/thread/name.h"

namespace platform::rpc {

void UseOwnPoller() {
  // Never destroyed: like gRPC's own threads, the poller waits in gRPC
  // until the process ends, and nothing ever shuts its queue down.
  static grpc::CompletionQueue* const queue = [] {
    // Read once, at gRPC's start, which the queue's making brings about.
    setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "0", /*overwrite=*/0);
    auto* cq = new grpc::CompletionQueue();
    std::thread([cq] {
      thread::SetThreadName("grpc-poller");
      void* tag = nullptr;
      bool ok = false;
      while (cq->Next(&tag, &ok)) {
      }
    }).detach();
    return cq;
  }();
  (void)queue;
}

}  // namespace platform::rpc
