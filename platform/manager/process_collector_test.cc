#include "platform/manager/process_collector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/manager/testing/metrics.h"

namespace platform::manager {
namespace {

namespace fs = std::filesystem;
using testing::Sample;

// A process directory of its own: a command name with spaces and
// parentheses, three descriptors, a soft descriptor limit below the hard.
class ProcessCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("process-collector-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "fd");
    for (const char* fd : {"0", "1", "7"}) std::ofstream(dir_ / "fd" / fd) << "";
    std::ofstream(dir_ / "stat") << "42 (a (b) c) S 1 2 3 0 -1 4194560 10 0 0 0 250 150 0 0 20 0 4 "
                                    "0 1000 123456789 300 18446744073709551615\n";
    std::ofstream(dir_ / "limits") << "Limit                     Soft Limit           Hard Limit  "
                                      "         Units     \n"
                                      "Max open files            1024                 4096       "
                                      "          files     \n";
    std::ofstream(dir_ / "system-stat") << "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(ProcessCollectorTest, ReadsTheProcessFiles) {
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  auto got = ProcessCollector(dir_.string(), (dir_ / "system-stat").string()).Collect();
  EXPECT_EQ(Sample(got, "process_cpu_seconds_total"), 400 / ticks);
  EXPECT_EQ(Sample(got, "process_virtual_memory_bytes"), 123456789);
  EXPECT_EQ(Sample(got, "process_resident_memory_bytes"), 300 * page);
  EXPECT_EQ(Sample(got, "process_start_time_seconds"), 1700000000 + 1000 / ticks);
  EXPECT_EQ(Sample(got, "process_open_fds"), 3);
  EXPECT_EQ(Sample(got, "process_max_fds"), 1024);
  for (const auto& f : got) EXPECT_FALSE(f.help.empty()) << f.name;
}

// Files that are missing or cut short leave their families out, and
// nothing else.
TEST_F(ProcessCollectorTest, UnreadableFilesLeaveTheirFamiliesOut) {
  std::ofstream(dir_ / "stat") << "42 (cut short) S 1 2";
  fs::remove(dir_ / "limits");
  auto got = ProcessCollector(dir_.string(), (dir_ / "missing").string()).Collect();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "process_open_fds");
  EXPECT_TRUE(ProcessCollector((dir_ / "missing").string()).Collect().empty());
}

TEST(ProcessCollectorSelfTest, ReadsThisProcess) {
  auto got = ProcessCollector().Collect();
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_start_time_seconds"}) {
    auto v = Sample(got, name);
    ASSERT_TRUE(v.has_value()) << name;
    EXPECT_GE(*v, 0) << name;
  }
  const double now = static_cast<double>(time(nullptr));
  EXPECT_LE(*Sample(got, "process_start_time_seconds"), now + 1);
  EXPECT_GT(*Sample(got, "process_start_time_seconds"), now - 24 * 3600);
  EXPECT_GT(*Sample(got, "process_resident_memory_bytes"), 0);
}

}  // namespace
}  // namespace platform::manager
