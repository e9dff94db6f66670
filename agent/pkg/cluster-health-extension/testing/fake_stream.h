#ifndef AGENT_PKG_CLUSTER_HEALTH_EXTENSION_TESTING_FAKE_STREAM_H_
#define AGENT_PKG_CLUSTER_HEALTH_EXTENSION_TESTING_FAKE_STREAM_H_

// An event stream for tests: records what is sent, fails chosen sends, or
// blocks every send until it is closed (a control plane that is away).

#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "agent/pkg/event/stream/stream.h"

namespace agent::pkg::cluster_health_extension::testing {

class FakeStream : public event::stream::Stream {
 public:
  void Close() override {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  platform::Status Send(const event::stream::ingest::PutEventsRequest& req) override {
    std::unique_lock<std::mutex> l(mu_);
    ++calls_;
    if (block_) {
      ++blocked_;
      cv_.notify_all();
      cv_.wait(l, [&] { return closed_; });
      return platform::Status::Error("stream closed");
    }
    if (closed_) return platform::Status::Error("stream closed");
    if (fail_.count(calls_)) return platform::Status::Error("send failed");
    sent_.push_back(req);
    cv_.notify_all();
    return {};
  }

  // Sends number `n` (from 1) fail.
  void FailCall(int n) {
    std::lock_guard<std::mutex> l(mu_);
    fail_.insert(n);
  }
  // Every send blocks until Close.
  void BlockSends() {
    std::lock_guard<std::mutex> l(mu_);
    block_ = true;
  }
  std::vector<event::stream::ingest::PutEventsRequest> Sent() const {
    std::lock_guard<std::mutex> l(mu_);
    return sent_;
  }
  bool closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  // Waits until a send is blocked; false after `d`.
  bool WaitBlocked(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, d, [&] { return blocked_ > 0; });
  }
  // Waits until `n` events were sent; false after `d`.
  bool WaitSent(size_t n, std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, d, [&] { return sent_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool block_ = false;
  int calls_ = 0;
  int blocked_ = 0;
  std::set<int> fail_;
  std::vector<event::stream::ingest::PutEventsRequest> sent_;
};

}  // namespace agent::pkg::cluster_health_extension::testing

#endif  // AGENT_PKG_CLUSTER_HEALTH_EXTENSION_TESTING_FAKE_STREAM_H_
