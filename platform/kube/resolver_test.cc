/*
 * Checks the order and the bound of InterleaveFamilies on addresses built from short specs, then
 * runs a real Resolver. The lookups use numeric addresses, so they need no name server, and their
 * callbacks hand results to the test through a mutex and a condition variable.
 */
#include "platform/kube/resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::kube {
namespace {

// "4.N" is 127.0.0.N, "6.N" is ::N, both on port 443.
SocketAddress Address(const std::string& spec) {
  SocketAddress a;
  // Skips the family digit and the dot: "4.3" gives 3, which is or-ed into 127.0.0.0. The number
  // has to fit the last byte.
  const int n = std::stoi(spec.substr(2));
  if (spec[0] == '4') {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(443);
    in->sin_addr.s_addr = htonl(0x7f000000 | n);
    a.len = sizeof *in;
  } else {
    auto* in = reinterpret_cast<sockaddr_in6*>(&a.storage);
    in->sin6_family = AF_INET6;
    in->sin6_port = htons(443);
    // The other fifteen bytes are zero from the struct's initializer, so "6.16" becomes ::10 in
    // hex.
    in->sin6_addr.s6_addr[15] = static_cast<uint8_t>(n);
    a.len = sizeof *in;
  }
  return a;
}

std::vector<std::string> Texts(const std::vector<SocketAddress>& in) {
  std::vector<std::string> out;
  for (const SocketAddress& a : in) out.push_back(a.ToString());
  return out;
}

TEST(ResolverTest, FamiliesAlternateFromTheFirstsOwnEachInItsOrder) {
  struct Case {
    std::vector<std::string> found;
    std::vector<std::string> tried;
  };
  const Case cases[] = {
      {{"6.1", "4.1"}, {"[::1]:443", "127.0.0.1:443"}},
      {{"6.1", "6.2", "4.1", "4.2"}, {"[::1]:443", "127.0.0.1:443", "[::2]:443", "127.0.0.2:443"}},
      {{"4.1", "4.2", "6.1"}, {"127.0.0.1:443", "[::1]:443", "127.0.0.2:443"}},
      {{"4.3", "4.1"}, {"127.0.0.3:443", "127.0.0.1:443"}},
      {{"6.1"}, {"[::1]:443"}},
  };
  for (const Case& c : cases) {
    std::vector<SocketAddress> found;
    for (const std::string& s : c.found) found.push_back(Address(s));
    EXPECT_EQ(Texts(InterleaveFamilies(found)), c.tried) << ::testing::PrintToString(c.found);
  }
}

TEST(ResolverTest, AtMostTheBoundOfAddressesIsKept) {
  std::vector<SocketAddress> found;
  // Odd numbers are IPv4 and even ones IPv6, twenty of each. The kept ones run 4.1, 6.2, 4.3 and
  // so on, eight of each family, ending with 6.16.
  for (int i = 1; i <= 40; ++i) found.push_back(Address((i % 2 ? "4." : "6.") + std::to_string(i)));
  const auto kept = InterleaveFamilies(found);
  ASSERT_EQ(kept.size(), kMaxAddresses);
  EXPECT_EQ(kept.front().ToString(), "127.0.0.1:443");
  // ::16 (hex 10), the eighth of the IPv6 ones.
  EXPECT_EQ(kept.back().ToString(), "[::10]:443");
}

// The results are declared outside the resolver's block, so they outlive its thread, which the
// destructor joins. Jobs run in the order queued, which is why the first result is the IPv4 one.
TEST(ResolverTest, LooksUpOffTheCallersThreadAndStopsWithLookupsQueued) {
  struct Got {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Result<std::vector<SocketAddress>>> results;
  } got;
  auto done = [&](Result<std::vector<SocketAddress>> r) {
    std::lock_guard<std::mutex> l(got.mu);
    got.results.push_back(std::move(r));
    got.cv.notify_all();
  };
  {
    Resolver resolver;
    resolver.Resolve("127.0.0.1", "6443", done);
    resolver.Resolve("::1", "6443", done);
    {
      // This lock must be gone before the last Resolve below, whose callback runs on this thread
      // and takes the same mutex.
      std::unique_lock<std::mutex> l(got.mu);
      got.cv.wait(l, [&] { return got.results.size() == 2; });
    }
    ASSERT_TRUE(got.results[0].ok()) << got.results[0].status().message();
    ASSERT_TRUE(got.results[1].ok()) << got.results[1].status().message();
    EXPECT_EQ(Texts(*got.results[0]), std::vector<std::string>{"127.0.0.1:6443"});
    EXPECT_EQ(Texts(*got.results[1]), std::vector<std::string>{"[::1]:6443"});
    resolver.Stop();
    // After its end a lookup is answered at once, as failed.
    resolver.Resolve("127.0.0.1", "6443", done);
  }
  ASSERT_EQ(got.results.size(), 3u);
  EXPECT_FALSE(got.results[2].ok());
}

}  // namespace
}  // namespace platform::kube
