/*
 * Exercises option sets through their public interface: parsing, error texts, merging, the usage
 * listing, deprecation and process exit. Most tests bind a fresh group of variables with one
 * shared helper and then check both the returned status and the variables themselves. The
 * variables are declared before the set, since the set writes through pointers to them.
 */
#include "platform/flags/flagset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace platform::flags {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Targets for the options; the initial values are overwritten by the defaults as soon as Define
// runs.
struct Vars {
  std::string server;
  bool verbose = false;
  std::chrono::nanoseconds timeout{};
  double jitter = 0;
  uint16_t port = 0;
};

// Returning the set by value is fine, as the options point at v and not into the set. The caller
// must keep v alive for as long as it uses the set.
FlagSet Define(Vars& v) {
  FlagSet set("test");
  set.StringVar(&v.server, "server", "localhost:7710", "The endpoint.");
  set.BoolVar(&v.verbose, "verbose", false, "Verbose.");
  set.DurationVar(&v.timeout, "connect-timeout", 10s, "Timeout.");
  set.Float64Var(&v.jitter, "poll-jitter", 1.1, "Jitter.");
  set.Uint16Var(&v.port, "port", 9988, "Port.");
  return set;
}

TEST(FlagSetTest, ParsesTheLongForms) {
  Vars v;
  FlagSet set = Define(v);
  // Mixes both value forms, a bare bool and plain arguments. "other" follows --verbose to show
  // that a bool option does not consume it, and 65535 is the largest port accepted.
  ASSERT_TRUE(set.Parse({"plain", "--server=a:1", "--connect-timeout", "1m30s", "--verbose",
                         "other", "--poll-jitter=0.5", "--port", "65535", "--", "--server=x"})
                  .ok());
  EXPECT_EQ(v.server, "a:1");
  EXPECT_EQ(v.timeout, 90s);
  EXPECT_TRUE(v.verbose);
  EXPECT_EQ(v.jitter, 0.5);
  EXPECT_EQ(v.port, 65535);
  // The "--" is dropped, while the "--server=x" after it stays a plain argument and leaves server
  // at "a:1".
  EXPECT_EQ(set.Args(), (std::vector<std::string>{"plain", "other", "--server=x"}));
  EXPECT_TRUE(set.Lookup("server")->changed);
  // Defining again on the same variables resets them to the defaults, so this comes after the
  // value checks; the new option starts out unchanged.
  EXPECT_FALSE(Define(v).Lookup("server")->changed);
}

TEST(FlagSetTest, BoolAcceptsGoForms) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    Vars v;
    FlagSet set = Define(v);
    EXPECT_TRUE(set.Parse({std::string("--verbose=") + t}).ok()) << t;
    EXPECT_TRUE(v.verbose) << t;
  }
  for (const char* t : {"0", "f", "F", "false", "FALSE", "False"}) {
    Vars v;
    v.verbose = true;
    FlagSet set = Define(v);
    // Define has just reset verbose to false, so it is set to true first; otherwise the false
    // spellings would pass without having any effect.
    ASSERT_TRUE(set.Set("verbose", "true").ok());
    EXPECT_TRUE(set.Parse({std::string("--verbose=") + t}).ok()) << t;
    EXPECT_FALSE(v.verbose) << t;
  }
}

TEST(FlagSetTest, ErrorsNameTheProblemAndKeepTheValue) {
  // The error is matched as a substring, so cases ending in "flag: " leave the parser's own reason
  // open.
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"---server=a"}, "bad flag syntax: ---server=a"},
      {{"--server"}, "flag needs an argument: --server"},
      {{"--connect-timeout=30"}, "invalid argument \"30\" for \"--connect-timeout\" flag: "},
      {{"--connect-timeout=9999999999h"}, "invalid argument \"9999999999h\""},
      {{"--verbose=yes"}, "invalid argument \"yes\" for \"--verbose\" flag: "},
      {{"--poll-jitter=1.1x"}, "invalid argument \"1.1x\" for \"--poll-jitter\" flag: "},
      {{"--port=65536"}, "invalid argument \"65536\" for \"--port\" flag: "},
      {{"--port=-1"}, "invalid argument \"-1\" for \"--port\" flag: "},
  };
  for (const Case& c : cases) {
    Vars v;
    FlagSet set = Define(v);
    Status s = set.Parse(c.args);
    ASSERT_FALSE(s.ok()) << c.args[0];
    EXPECT_THAT(s.message(), HasSubstr(c.error));
    // Checked for every case, whichever option failed: these three variables must still hold their
    // defaults.
    EXPECT_EQ(v.timeout, 10s);
    EXPECT_EQ(v.port, 9988);
    EXPECT_EQ(v.jitter, 1.1);
  }
}

TEST(FlagSetTest, HelpIsItsOwnError) {
  for (const char* arg : {"-h", "--help"}) {
    Vars v;
    // The valid option before the help request shows that help is recognised at any position, not
    // just the first.
    EXPECT_EQ(Define(v).Parse({"--server=a", arg}), ErrHelp()) << arg;
  }
}

// Both sets define "name" with different targets, and the order of the AddFlagSet calls decides
// which one wins.
TEST(FlagSetTest, MergingKeepsTheFirstDefinition) {
  std::string first, second, other;
  FlagSet a("a"), b("b"), merged("merged");
  a.StringVar(&first, "name", "one", "first");
  b.StringVar(&second, "name", "two", "second");
  b.StringVar(&other, "other", "", "other");
  merged.AddFlagSet(a);
  merged.AddFlagSet(b);
  ASSERT_TRUE(merged.Parse({"--name=x", "--other=y"}).ok());
  EXPECT_EQ(first, "x");
  // The second target keeps its own default, because its option never entered the merged set.
  EXPECT_EQ(second, "two");
  EXPECT_EQ(other, "y");
  EXPECT_EQ(merged.Lookup("name")->usage, "first");
}

// The deprecated option is defined last and has an empty default, yet must not appear at all.
// Verbose shows no default because false counts as a zero default.
TEST(FlagSetTest, UsageIsSortedAlignedAndHidesDeprecated) {
  Vars v;
  FlagSet set = Define(v);
  std::string old;
  set.StringVar(&old, "cluster-id", "", "Old.");
  ASSERT_TRUE(set.MarkDeprecated("cluster-id", "not used").ok());
  EXPECT_EQ(set.Usage(),
            "Usage of test:\n"
            "      --connect-timeout duration   Timeout. (default 10s)\n"
            "      --poll-jitter float64        Jitter. (default 1.1)\n"
            "      --port uint16                Port. (default 9988)\n"
            "      --server string              The endpoint. (default \"localhost:7710\")\n"
            "      --verbose                    Verbose.\n");
}

// Goes once through Parse and once through Set, as both must print the line; the stream is
// captured to count the two copies.
TEST(FlagSetTest, DeprecatedOptionsWarnOnEverySet) {
  std::string old;
  FlagSet set("s");
  std::ostringstream err;
  set.SetOutput(&err);
  set.StringVar(&old, "cluster-id", "", "Old.");
  ASSERT_TRUE(set.MarkDeprecated("cluster-id", "not used").ok());
  ASSERT_TRUE(set.Parse({"--cluster-id=a"}).ok());
  ASSERT_TRUE(set.Set("cluster-id", "b").ok());
  EXPECT_EQ(err.str(),
            "Flag --cluster-id has been deprecated, not used\n"
            "Flag --cluster-id has been deprecated, not used\n");
  EXPECT_EQ(old, "b");
}

// EXPECT_EXIT runs each block in a child process and matches its standard error, which is where
// the set prints by default. The second pattern also requires the usage to come before the error.
TEST(FlagSetTest, ParseOrExitStatuses) {
  EXPECT_EXIT(
      {
        Vars v;
        Define(v).ParseOrExit({"--help"});
      },
      ::testing::ExitedWithCode(0), "Usage of test:");
  EXPECT_EXIT(
      {
        Vars v;
        Define(v).ParseOrExit({"--bad"});
      },
      ::testing::ExitedWithCode(2), "Usage of test:(.|\n)*unknown flag: --bad");
}

}  // namespace
}  // namespace platform::flags
