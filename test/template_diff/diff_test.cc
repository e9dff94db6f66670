// The template engine against Go's text/template with the Sprig library: every
// case of cases/*.jsonl is rendered by both, the engine as overlays are
// rendered (parsed under the name "overlay", executed with the JSON data,
// before any YAML conversion), Go by the oracle program that build.sh builds.
// The raw outputs must be identical; an error matches an error whatever its
// text. A case marked "limit" is a deliberate difference: it is rendered by
// the engine only (to show that it fails cleanly or renders, never crashes)
// and its reason must be listed in README.md under "Template limits".

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/encoding/base64.h"
#include "platform/template/funcs.h"
#include "platform/template/template.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kOracleEnv = "AGENT_TEMPLATE_ORACLE";
// The name overlays are parsed under.
constexpr const char* kTemplateName = "overlay";

struct DiffCase {
  std::string file;
  int line = 0;
  std::string name;
  std::string text;
  json data;
  std::string limit;
};

// A rendering: the output, or that it failed (and the message).
struct Rendered {
  bool failed = false;
  std::string text;
};

std::string OraclePath() {
  if (const char* p = std::getenv(kOracleEnv); p != nullptr && *p != '\0') return p;
  return AGENT_TEMPLATE_ORACLE_DEFAULT;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every case of every file, in file and line order. Malformed lines and
// repeated names are reported in `errors`.
std::vector<DiffCase> LoadCases(std::vector<std::string>& errors) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(AGENT_TEMPLATE_DIFF_CASES)) {
    if (e.path().extension() == ".jsonl") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<DiffCase> cases;
  std::set<std::string> names;
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      std::string where = path.filename().string() + ":" + std::to_string(n);
      json j = json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.is_object() || !j.contains("name") || !j["name"].is_string() ||
          !j.contains("template") || !j["template"].is_string() ||
          (j.contains("limit") && !j["limit"].is_string())) {
        errors.push_back(where + ": not a case (an object with text \"name\" and \"template\")");
        continue;
      }
      DiffCase c{path.filename().string(),     n,
                 j["name"].get<std::string>(), j["template"].get<std::string>(),
                 j.value("data", json()),      j.value("limit", "")};
      if (!names.insert(c.name).second) errors.push_back(where + ": name used twice: " + c.name);
      cases.push_back(std::move(c));
    }
  }
  return cases;
}

Rendered RenderOurs(const DiffCase& c) {
  auto t = platform::template_::Template::Parse(kTemplateName, c.text);
  if (!t.ok()) return {true, t.status().message()};
  auto out = t->Execute(c.data);
  if (!out.ok()) return {true, out.status().message()};
  return {false, *out};
}

// Runs the oracle with `args`, standard input from `in`; returns its
// standard output, or nothing (and why in `error`) when it did not exit 0.
std::optional<std::string> RunOracle(const std::vector<std::string>& args, const std::string& in,
                                     std::string& error) {
  std::string dir = (fs::temp_directory_path() / "template-diff-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    error = std::string("mkdtemp: ") + std::strerror(errno);
    return std::nullopt;
  }
  std::string in_path = dir + "/in", out_path = dir + "/out", err_path = dir + "/err";
  std::ofstream(in_path, std::ios::binary) << in;
  std::vector<char*> argv;
  std::string path = OraclePath();
  argv.push_back(path.data());
  std::vector<std::string> owned = args;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  std::optional<std::string> result;
  if (rc != 0) {
    error = "starting " + path + ": " + std::strerror(rc);
  } else {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      result = ReadFile(out_path);
    } else {
      error = path + " failed: " + ReadFile(err_path);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return result;
}

// A text as a JSON literal, so that spaces, newlines and control bytes show.
std::string Shown(const std::string& s) {
  return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

class TemplateDiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string path = OraclePath();
    if (access(path.c_str(), X_OK) != 0) {
      GTEST_FAIL() << "template oracle not found at " << path
                   << "; run test/template_diff/build.sh (scripts/setup does) to build it, or set "
                   << kOracleEnv << " to its path";
    }
  }
};

TEST_F(TemplateDiffTest, MatchesGo) {
  std::vector<std::string> errors;
  std::vector<DiffCase> cases = LoadCases(errors);
  for (const auto& e : errors) ADD_FAILURE() << e;
  ASSERT_FALSE(cases.empty());

  std::string input;
  std::vector<const DiffCase*> compared;
  size_t limited = 0;
  for (const auto& c : cases) {
    if (!c.limit.empty()) {
      // Only that it returns: a crash or a sanitizer report fails the run.
      RenderOurs(c);
      ++limited;
      continue;
    }
    json line = {{"name", c.name}, {"template", c.text}, {"data", c.data}};
    input += line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    compared.push_back(&c);
  }
  std::string error;
  std::optional<std::string> out = RunOracle({}, input, error);
  ASSERT_TRUE(out.has_value()) << error;

  std::istringstream lines(*out);
  std::string line;
  size_t i = 0, differing = 0;
  std::string report;
  for (; std::getline(lines, line) && i < compared.size(); ++i) {
    const DiffCase& c = *compared[i];
    json r = json::parse(line, nullptr, false);
    ASSERT_TRUE(r.is_object() && r.value("name", "") == c.name)
        << "oracle answered out of order at " << c.name << ": " << line;
    Rendered go;
    if (r.contains("error")) {
      go = {true, r["error"].get<std::string>()};
    } else if (r.contains("output_base64")) {
      std::string decoded;
      ASSERT_TRUE(platform::encoding::Base64Decode(r["output_base64"].get<std::string>(), decoded))
          << line;
      go = {false, decoded};
    } else {
      go = {false, r.value("output", "")};
    }
    Rendered ours = RenderOurs(c);
    bool same = go.failed ? ours.failed : (!ours.failed && ours.text == go.text);
    if (same) continue;
    ++differing;
    report += "\n" + c.file + ":" + std::to_string(c.line) + " " + c.name +
              "\n  template: " + Shown(c.text) +
              "\n  data:     " + c.data.dump(-1, ' ', false, json::error_handler_t::replace) +
              "\n  go:       " + (go.failed ? "error: " + go.text : Shown(go.text)) +
              "\n  ours:     " + (ours.failed ? "error: " + ours.text : Shown(ours.text));
  }
  ASSERT_EQ(i, compared.size()) << "the oracle answered " << i << " of " << compared.size()
                                << " cases";
  EXPECT_EQ(differing, 0u) << differing << " of " << compared.size()
                           << " cases render differently from Go:" << report;
  std::cout << compared.size() << " cases compared, " << limited << " deliberate limits\n";
}

// The engine defines exactly the functions the oracle's map has.
TEST_F(TemplateDiffTest, SameFunctions) {
  std::string error;
  std::optional<std::string> out = RunOracle({"-functions"}, "", error);
  ASSERT_TRUE(out.has_value()) << error;
  std::set<std::string> go;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) go.insert(line);
  std::set<std::string> ours;
  for (const auto& [name, f] : platform::template_::internal_::Functions()) ours.insert(name);
  std::vector<std::string> only_go, only_ours;
  std::set_difference(go.begin(), go.end(), ours.begin(), ours.end(), std::back_inserter(only_go));
  std::set_difference(ours.begin(), ours.end(), go.begin(), go.end(),
                      std::back_inserter(only_ours));
  auto joined = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& n : v) s += " " + n;
    return s;
  };
  EXPECT_TRUE(only_go.empty()) << "defined in Go only:" << joined(only_go);
  EXPECT_TRUE(only_ours.empty()) << "defined here only:" << joined(only_ours);
}

// Every deliberate difference is one the README lists.
TEST_F(TemplateDiffTest, LimitsListed) {
  std::string readme = ReadFile(fs::path(AGENT_SOURCE_DIR) / "README.md");
  size_t start = readme.find("\n## Template limits\n");
  ASSERT_NE(start, std::string::npos) << "README.md has no \"Template limits\" section";
  size_t end = readme.find("\n## ", start + 1);
  std::string section = readme.substr(start, end == std::string::npos ? end : end - start);
  std::vector<std::string> errors;
  for (const auto& c : LoadCases(errors)) {
    if (c.limit.empty()) continue;
    EXPECT_NE(section.find("`" + c.limit + "`"), std::string::npos)
        << c.file << ":" << c.line << " " << c.name << ": limit \"" << c.limit
        << "\" is not listed in README.md under \"Template limits\"";
  }
}

}  // namespace
