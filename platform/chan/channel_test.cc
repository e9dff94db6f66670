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

}  // namespace
}  // namespace platform
