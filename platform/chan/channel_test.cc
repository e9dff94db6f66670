#include "platform/chan/channel.h"

#include <gtest/gtest.h>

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
