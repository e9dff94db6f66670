#include "platform/chan/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, FifoWithinCapacity) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.TryReceive(), 2);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

// Bounded by bytes as well as by count: full once what is queued would
// pass the bytes; a value larger than the bound alone still goes in.
TEST(ChannelTest, FullByBytesAsWellAsByCount) {
  Channel<std::string> ch(10, 100, [](const std::string& s) { return s.size(); });
  EXPECT_TRUE(ch.TrySend(std::string(60, 'a')));
  EXPECT_FALSE(ch.TrySend(std::string(50, 'b')));
  EXPECT_TRUE(ch.TrySend(std::string(40, 'c')));
  EXPECT_EQ(ch.bytes(), 100u);
  EXPECT_FALSE(ch.TrySend("x"));  // one byte over
  EXPECT_EQ(ch.Receive()->size(), 60u);
  EXPECT_EQ(ch.Receive()->size(), 40u);
  EXPECT_EQ(ch.bytes(), 0u);
  // Alone in the channel, then nothing beside it.
  EXPECT_TRUE(ch.TrySend(std::string(500, 'd')));
  EXPECT_FALSE(ch.TrySend("e"));
  // A blocked send goes in once the bytes leave.
  std::thread t([&] { EXPECT_TRUE(ch.Send(std::string(70, 'f'))); });
  EXPECT_EQ(ch.Receive()->size(), 500u);
  EXPECT_EQ(ch.Receive()->size(), 70u);
  t.join();
  // The count still bounds it.
  Channel<std::string> small(2, 100, [](const std::string& s) { return s.size(); });
  EXPECT_TRUE(small.TrySend("a"));
  EXPECT_TRUE(small.TrySend("b"));
  EXPECT_FALSE(small.TrySend("c"));
}

TEST(ChannelTest, CloseDrainsThenEnds) {
  Channel<int> ch(4);
  ch.Send(7);
  ch.Close();
  EXPECT_FALSE(ch.Send(8));
  EXPECT_EQ(ch.Receive(), 7);
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(ChannelTest, BlockedSendAndReceiveEndWithContext) {
  Channel<int> ch(1);
  ch.Send(1);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  EXPECT_FALSE(ch.Send(2, ctx));
  Channel<int> empty(1);
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  std::thread t([&, c = cancel2] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_EQ(empty.Receive(ctx2), std::nullopt);
  t.join();
}

TEST(ChannelTest, BlockedSendResumesWhenRoomAppears) {
  Channel<int> ch(1);
  ch.Send(1);
  std::thread t([&] { EXPECT_TRUE(ch.Send(2)); });
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  t.join();
}

TEST(ChannelTest, NothingQueuedAfterTheContextEnds) {
  // Room, but the context has ended: a stopped producer sends nothing.
  Channel<int> ch(2);
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(ch.Send(1, done));
  EXPECT_EQ(ch.size(), 0u);
  // A blocked send whose context ends just as room appears queues nothing:
  // once the cancellation has returned, the value must not land.
  for (int round = 0; round < 50; ++round) {
    Channel<int> full(1);
    full.Send(0);
    auto [ctx, stop] = WithCancel(Context::Background());
    std::thread producer([&full, ctx = ctx] { EXPECT_FALSE(full.Send(1, ctx)); });
    std::this_thread::sleep_for(1ms);
    stop();
    EXPECT_EQ(full.TryReceive(), 0);
    producer.join();
    EXPECT_EQ(full.TryReceive(), std::nullopt) << "round " << round;
  }
}

}  // namespace
}  // namespace platform
