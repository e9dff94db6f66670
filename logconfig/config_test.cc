/*
 * Checks the parsing of the log options and the output of the logger built from them. Parsing is
 * tested in memory on a Config. The automatic layout depends on what standard output is, so the
 * output tests fork a child, put a pseudo-terminal or a pipe in place of its standard output, and
 * inspect the bytes the parent reads back.
 */
#include "logconfig/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace logconfig {
namespace {

using platform::log_::Level;
using ::testing::MatchesRegex;

TEST(LogConfigTest, LevelValues) {
  Config c;
  struct Case {
    const char* text;
    bool ok;
    Level want;
  } cases[] = {{"debug", true, Level::kDebug},  {"WARN", true, Level::kWarn},
               {"warning", true, Level::kWarn}, {"Trace", true, Level::kTrace},
               {"panic", true, Level::kPanic},  {"loud", false, Level::kPanic}};
  for (const Case& k : cases) {
    // Reset for each case, so that a rejected text is seen to leave the level as it was.
    c.level = Level::kInfo;
    platform::Status s = c.SetLevel(k.text);
    EXPECT_EQ(s.ok(), k.ok) << k.text;
    EXPECT_EQ(c.level, k.ok ? k.want : Level::kInfo) << k.text;
  }
  EXPECT_EQ(LevelValue(&c.level).String(), "info");
  Level odd = static_cast<Level>(9);
  EXPECT_EQ(LevelValue(&odd).String(), "unknown");
}

TEST(LogConfigTest, FormatValues) {
  Config c;
  ASSERT_TRUE(c.SetFormat("Text").ok());
  EXPECT_EQ(c.format, "text");
  ASSERT_TRUE(c.SetFormat("JSON").ok());
  EXPECT_EQ(c.format, "json");
  ASSERT_TRUE(c.SetFormat("AUTO").ok());
  EXPECT_EQ(c.format, "auto");
  platform::Status s = c.SetFormat("yaml");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "must be \"json\" or \"text\"");
  EXPECT_EQ(c.format, "auto");
}

TEST(LogConfigTest, FlagsResetAndBind) {
  Config c;
  c.level = Level::kTrace;
  c.format = "text";
  auto set = c.Flags();
  EXPECT_EQ(set.name(), "log");
  EXPECT_EQ(c.level, Level::kInfo);
  EXPECT_EQ(c.format, "auto");
  ASSERT_TRUE(set.Parse({"--log-level=debug", "--log-format", "json"}).ok());
  EXPECT_EQ(c.level, Level::kDebug);
  EXPECT_EQ(c.format, "json");
  EXPECT_FALSE(set.Parse({"--log-format=yaml"}).ok());
  // The format is json by now, yet the usage text must still show the default auto.
  EXPECT_THAT(set.Usage(),
              ::testing::HasSubstr("--log-format format   Log format (\"json\", \"text\", or "
                                   "\"auto\"). (default auto)"));
}

// Runs `body` in a child whose standard output is `fd` and returns what the
// parent read from `read_fd`.
std::string RunChild(int child_stdout, int read_fd, const std::function<void()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    // Must precede body(), since the auto layout tests standard output when the logger is built.
    dup2(child_stdout, STDOUT_FILENO);
    body();
    // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent.
    _exit(0);
  }
  // While the parent holds its own copy of a pipe's write end, its reads would never see end of
  // file.
  close(child_stdout);
  std::string out;
  char buf[512];
  // Drained before waitpid, because a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = read(read_fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  int status = 0;
  waitpid(pid, &status, 0);
  close(read_fd);
  return out;
}

void LogOneRecord() {
  Config c;
  c.level = Level::kInfo;
  c.format = "auto";
  c.Logger().WithField("component", "x").Info("hello");
}

TEST(LogConfigTest, AutoIsTextOnATerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // The terminal may turn the newline into carriage return and newline, so the pattern accepts
  // both.
  std::string out = RunChild(slave, master, LogOneRecord);
  // Reading the master ends with EIO once the child has gone.
  EXPECT_THAT(out, MatchesRegex("time=\"[-0-9T:Z+]+\" level=info msg=hello component=x\r?\n"));
}

TEST(LogConfigTest, AutoIsJSONOnAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string out = RunChild(fds[1], fds[0], LogOneRecord);
  auto record = nlohmann::json::parse(out);
  EXPECT_EQ(record["msg"], "hello");
  EXPECT_EQ(record["level"], "info");
  EXPECT_EQ(record["component"], "x");
  EXPECT_TRUE(record["time"].is_string());
}

TEST(LogConfigTest, LevelOfTheSectionFiltersRecords) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string out = RunChild(fds[1], fds[0], [] {
    Config c;
    c.level = Level::kWarn;
    c.format = "json";
    auto logger = c.Logger();
    logger.Info("hidden");
    logger.Warn("shown");
  });
  // parse throws on trailing text, so a second record would fail the test too.
  EXPECT_EQ(nlohmann::json::parse(out)["msg"], "shown");
}

}  // namespace
}  // namespace logconfig
