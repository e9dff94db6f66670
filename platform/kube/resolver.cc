/*
 * Turns host names into socket addresses with getaddrinfo on one background thread. Resolve queues
 * a job under mu_ and wakes Run, which takes jobs in order and runs Lookup and the callback with
 * mu_ released. Lookup filters the answer, and InterleaveFamilies orders and trims it. Stop sets
 * stop_, lets Run answer what is still queued with an error, and joins the thread.
 */
#include "platform/kube/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <utility>

#include "platform/thread/name.h"

namespace platform::kube {

std::string SocketAddress::ToString() const {
  char host[INET6_ADDRSTRLEN] = "";
  if (family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (family() == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&storage);
    inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
    // Appended rather than "[" + host: g++ 12 at -O3 warns falsely of an
    // overlapping copy in the string's insert.
    std::string out = "[";
    out += host;
    out += "]:";
    out += std::to_string(ntohs(in->sin6_port));
    return out;
  }
  std::string out = "(address of family ";
  out += std::to_string(family());
  out += ")";
  return out;
}

// Each round takes one address from both lists; when one list runs out, the rest of the other
// follows. Families 4, 4, 6 come out as 4, 6, 4. An empty input skips the first loop, so front()
// is not reached.
std::vector<SocketAddress> InterleaveFamilies(const std::vector<SocketAddress>& found) {
  std::vector<SocketAddress> first, other;
  for (const SocketAddress& a : found) {
    (a.family() == found.front().family() ? first : other).push_back(a);
  }
  std::vector<SocketAddress> out;
  for (size_t i = 0; out.size() < kMaxAddresses && (i < first.size() || i < other.size()); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < other.size() && out.size() < kMaxAddresses) out.push_back(other[i]);
  }
  return out;
}

namespace {

Result<std::vector<SocketAddress>> Lookup(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be digits; a service name makes the lookup fail instead of being searched for.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    return Status::Error("could not resolve " + host + ": " + gai_strerror(rc));
  }
  // Up to 64 addresses (4 * 16) are gathered although 16 are kept: if 20 IPv6 addresses came
  // before the first IPv4 one, stopping at 16 would leave a single family to interleave.
  std::vector<SocketAddress> all;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
        a->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    SocketAddress s;
    std::memcpy(&s.storage, a->ai_addr, a->ai_addrlen);
    s.len = a->ai_addrlen;
    all.push_back(s);
    // The bound applies before anything is kept of a long answer.
    if (all.size() == 4 * kMaxAddresses) break;
  }
  freeaddrinfo(found);
  if (all.empty()) return Status::Error("could not resolve " + host + ": no address");
  return InterleaveFamilies(all);
}

}  // namespace

void Resolver::Resolve(std::string host, std::string port, Done done) {
  std::lock_guard<std::mutex> l(mu_);
  if (stop_) {
    done(Status::Error("could not resolve " + host + ": shutting down"));
    return;
  }
  queue_.push_back({std::move(host), std::move(port), std::move(done)});
  // Checked under mu_, so two first callers cannot both start a thread.
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  cv_.notify_one();
}

void Resolver::Stop() {
  {
    // The lock ends before the join, because Run needs mu_ to see stop_ and empty the queue.
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Resolver::Run() {
  platform::thread::SetThreadName("kube-resolver");
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
    // Waking with an empty queue means stop_ is set, so the thread ends only after the queued jobs
    // are answered.
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    if (stop_) {
      l.unlock();
      job.done(Status::Error("could not resolve " + job.host + ": shutting down"));
      l.lock();
      continue;
    }
    // Released so that callers can queue during a slow lookup and the callback may itself call
    // Resolve.
    l.unlock();
    job.done(Lookup(job.host, job.port));
    l.lock();
  }
}

}  // namespace platform::kube
