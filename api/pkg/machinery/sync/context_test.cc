/*
 * Checks what ends the context that ContextForChannel returns: the cancel function, a closed
 * channel or a received value, whether these come before the call or after it.
 */
#include "api/pkg/machinery/sync/context.h"

#include <gtest/gtest.h>

#include <chrono>

namespace api::pkg::machinery::sync {
namespace {

using Stop = platform::Channel<int>;
using namespace std::chrono_literals;

TEST(ContextForChannelTest, NoChannelEndsOnlyByCancel) {
  auto [ctx, cancel] = ContextForChannel<int>(nullptr);
  EXPECT_FALSE(ctx.Done());
  cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().Is(platform::Canceled()));
}

TEST(ContextForChannelTest, AlreadyClosedChannelGivesEndedContext) {
  auto stop = std::make_shared<Stop>(1);
  stop->Close();
  // The context must already be ended on return, with no wait allowed for a channel that was
  // closed beforehand.
  auto [ctx, cancel] = ContextForChannel(stop);
  EXPECT_TRUE(ctx.Done());
}

TEST(ContextForChannelTest, WaitingValueIsConsumedAndEndsContext) {
  auto stop = std::make_shared<Stop>(1);
  ASSERT_TRUE(stop->TrySend(1));
  auto [ctx, cancel] = ContextForChannel(stop);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(stop->size(), 0u);
}

TEST(ContextForChannelTest, LaterCloseOrValueEndsLiveContext) {
  for (bool close : {true, false}) {
    auto stop = std::make_shared<Stop>(1);
    auto [ctx, cancel] = ContextForChannel(stop);
    EXPECT_FALSE(ctx.Done());
    if (close) {
      stop->Close();
    } else {
      ASSERT_TRUE(stop->TrySend(7));
    }
    // The end may reach the context only after Close or TrySend has returned, so the test waits up
    // to five seconds.
    EXPECT_TRUE(ctx.WaitFor(5s)) << "close=" << close;
  }
}

TEST(ContextForChannelTest, CancelStopsWatcherAndLeavesChannelAlone) {
  auto stop = std::make_shared<Stop>(1);
  {
    auto [ctx, cancel] = ContextForChannel(stop);
    cancel();
    EXPECT_TRUE(ctx.Done());
  }
  EXPECT_FALSE(stop->closed());
  // The channel has one slot, so this send succeeds only if cancelling left it open and empty.
  EXPECT_TRUE(stop->TrySend(1));
}

TEST(ContextForChannelTest, DroppingCancelFunctionJoinsWatcher) {
  auto stop = std::make_shared<Stop>(1);
  platform::Context ctx = platform::Context::Background();
  {
    auto pair = ContextForChannel(stop);
    // Only the context is kept; the cancel function dies with `pair`, and that alone must end it.
    ctx = pair.first;
  }
  EXPECT_TRUE(ctx.Done());
}

}  // namespace
}  // namespace api::pkg::machinery::sync
