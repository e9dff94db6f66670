#include "platform/thread/name.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/thread/testing/threads.h"

namespace platform::thread {
namespace {

// A name longer than the kernel keeps is cut rather than refused.
TEST(ThreadNameTest, LongNamesAreCutToWhatTheKernelKeeps) {
  std::string got;
  std::thread([&got] {
    SetThreadName("a-name-longer-than-the-kernel-keeps");
    got = testing::NameOfThisThread();
  }).join();
  EXPECT_EQ(got, "a-name-longer-t");
}

}  // namespace
}  // namespace platform::thread
