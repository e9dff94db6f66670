// A short randomized run: random and mutated templates must end in output
// or an error, never a crash (the test build runs under the sanitizers).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "platform/template/template.h"

namespace platform::template_ {
namespace {

const std::vector<std::string>& Fragments() {
  static const auto* f = new std::vector<std::string>{
      "{{",
      "}}",
      "{{- ",
      " -}}",
      " ",
      ".",
      ".s",
      ".l",
      ".m",
      ".m.a",
      ".n.x",
      "$",
      "$x",
      "$x := ",
      "$x = ",
      "$i, $v := ",
      "|",
      "(",
      ")",
      "if ",
      "else ",
      "else if ",
      "end",
      "range ",
      "with ",
      "define \"d\"",
      "template \"d\" .",
      "block \"b\" .",
      "break",
      "continue",
      "\"a\"",
      "`r`",
      "'c'",
      "1",
      "-2",
      "3.5",
      "0x1f",
      "1e400",
      "99999999999999999999",
      "nil",
      "true",
      ",",
      "/*",
      "*/",
      "printf ",
      "\"%d%s%v%q%x%T%5.2f%-*d%!\" ",
      "index ",
      "slice ",
      "len ",
      "list ",
      "dict ",
      "append ",
      "until ",
      "seq ",
      "repeat ",
      "replace ",
      "toJson ",
      "toPrettyJson ",
      "set ",
      "merge ",
      "deepCopy ",
      "deepEqual ",
      "regexReplaceAll ",
      "\"x*\" ",
      "\"(\" ",
      "semverCompare ",
      "\"^1.x\" ",
      "semver ",
      "b64dec ",
      "b32dec ",
      "add ",
      "divf ",
      "mod ",
      "eq ",
      "lt ",
      "and ",
      "or ",
      "not ",
      "print ",
      "html ",
      "js ",
      "urlquery ",
      "substr ",
      "trunc ",
      "abbrevboth ",
      "wrapWith ",
      "splitn ",
      "chunk ",
      "untilStep ",
      "dig ",
      "uniq ",
      "sortAlpha ",
      "camelcase ",
      "snakecase ",
      "fromJson ",
      "mustFromJson ",
      "\"[[{\\\"a\\\":[1e400,\\\"\\\\ud800\\\"]}]]\" ",
      "toStrings ",
      "toDecimal ",
      "urlParse ",
      "urlJoin ",
      "\"http://u:p@[::1%25x]:8/a%20b?q#f\" ",
      "clean ",
      "dir ",
      "ext ",
      "dateInZone ",
      "\"Mon Jan _2 15:04:05.000 MST Z07:00 2006\" ",
      "\"Australia/Sydney\" ",
      "duration ",
      "durationRound ",
      "typeIsLike ",
      "\n",
      "text",
      "\xff",
      "\xe2\x80\xa8",
      "-1 ",
      "9223372036854775807 ",
      "-9223372036854775808 ",
  };
  return *f;
}

const std::vector<std::string>& Seeds() {
  static const auto* s = new std::vector<std::string>{
      "{{range $i, $v := .l}}{{$i}}={{$v}}{{end}}",
      "{{define \"r\"}}{{if .}}{{.}}{{template \"r\" (sub . 1)}}{{end}}{{end}}{{template \"r\" 9}}",
      "{{$a := list 1}}{{range until 30}}{{$a = list $a $a}}{{end}}{{len $a}}",
      "{{$d := dict}}{{range until 50}}{{$n := dict}}{{$_ := set $d \"c\" $n}}{{$d = $n}}{{end}}",
      "{{printf \"%v %d %s\" .m .i .l | upper | quote}}",
      "{{with .nested}}{{.x.y}}{{else with .s}}{{.}}{{end}}",
      "{{regexReplaceAll \"(a)(b)?\" \"abab\" \"${2}$1\"}}",
      "{{toPrettyJson (merge (dict \"a\" (list 1 2)) .m)}}",
      "{{semverCompare \">=1.2, <2 || 3.x\" \"1.5.0\"}}",
      "{{b64enc (repeat 10 \"x\") | b64dec | sha256sum}}",
      "{{$u := urlParse \"https://u@h:1/p?q#f\"}}{{urlJoin $u}} {{(fromJson \"[{}]\") | toJson}}",
      "{{dateInZone \"2006-01-02T15:04:05Z07:00\" .n \"America/New_York\"}} {{durationRound "
      "\"49h\"}}",
  };
  return *s;
}

TEST(FuzzTest, RandomTemplatesNeverCrash) {
  nlohmann::json data = nlohmann::json::parse(R"({
    "s": "str", "i": 3, "f": 1.5, "n": null, "l": ["a", "b"], "m": {"a": 1, "b": [1, 2]},
    "nested": {"x": {"y": "deep"}}
  })");
  Limits limits;
  limits.max_steps = 20000;
  limits.max_output_bytes = 64 << 10;
  limits.max_value_bytes = 64 << 10;
  limits.max_total_bytes = 4 << 20;
  limits.max_list_length = 10000;
  // TEMPLATE_FUZZ_SEED and TEMPLATE_FUZZ_SECONDS make a longer local soak.
  const char* seed_env = std::getenv("TEMPLATE_FUZZ_SEED");
  const char* secs_env = std::getenv("TEMPLATE_FUZZ_SECONDS");
  std::mt19937 rng(seed_env != nullptr ? std::atoi(seed_env) : 20261215);
  int seconds = secs_env != nullptr ? std::atoi(secs_env) : 3;
  const auto& frags = Fragments();
  const auto& seeds = Seeds();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int runs = 0, parsed = 0;
  while (std::chrono::steady_clock::now() < deadline && (secs_env != nullptr || runs < 200000)) {
    std::string text;
    if (rng() % 2 == 0) {
      int n = 1 + rng() % 40;
      for (int i = 0; i < n; ++i) text += frags[rng() % frags.size()];
    } else {
      text = seeds[rng() % seeds.size()];
      int edits = 1 + rng() % 4;
      for (int i = 0; i < edits && !text.empty(); ++i) {
        size_t at = rng() % text.size();
        switch (rng() % 3) {
          case 0:
            text.erase(at, 1 + rng() % 3);
            break;
          case 1:
            text.insert(at, frags[rng() % frags.size()]);
            break;
          default:
            text[at] = static_cast<char>(rng() % 256);
        }
      }
    }
    ++runs;
    auto t = Template::Parse("fuzz", text, limits);
    if (!t.ok()) {
      EXPECT_EQ(t.status().message().rfind("template: fuzz:", 0), 0u) << text;
      continue;
    }
    ++parsed;
    auto out = t->Execute(data);
    if (!out.ok()) {
      EXPECT_EQ(out.status().message().rfind("template: ", 0), 0u) << text;
    } else {
      EXPECT_LE(out->size(), limits.max_output_bytes);
    }
  }
  RecordProperty("runs", runs);
  EXPECT_GT(runs, 100);
  EXPECT_GT(parsed, 10);
}

// Random printf formats over values of every kind.
TEST(FuzzTest, RandomFormatsNeverCrash) {
  const std::string chars = "%%%%+-# 0123456789.*[]vdsqxXoObeEfFgGtTcUpw";
  const std::vector<std::string> args = {"1",
                                         "-1",
                                         "0",
                                         "9223372036854775807",
                                         "-9223372036854775808",
                                         "1.5",
                                         "-0.0",
                                         "1e300",
                                         "(float64 \"NaN\")",
                                         "(float64 \"-Inf\")",
                                         "\"s\"",
                                         "\"\\xff\\u2028\"",
                                         "true",
                                         "nil",
                                         ".missing",
                                         "(list 1 \"a\" nil)",
                                         "(dict \"k\" (list 1.5))",
                                         "(semver \"1.2.3\")",
                                         "(int64 3)",
                                         "'x'"};
  const char* seed_env = std::getenv("TEMPLATE_FUZZ_SEED");
  const char* secs_env = std::getenv("TEMPLATE_FUZZ_SECONDS");
  std::mt19937 rng(seed_env != nullptr ? std::atoi(seed_env) : 7);
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::seconds(secs_env != nullptr ? std::atoi(secs_env) : 1);
  int runs = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string format;
    int n = 1 + rng() % 12;
    for (int i = 0; i < n; ++i) format += chars[rng() % chars.size()];
    std::string text = "{{printf \"" + format + "\"";
    int nargs = rng() % 4;
    for (int i = 0; i < nargs; ++i) text += " " + args[rng() % args.size()];
    text += "}}";
    ++runs;
    auto t = Template::Parse("fmt", text);
    ASSERT_TRUE(t.ok()) << text << ": " << t.status().message();
    auto out = t->Execute(nlohmann::json::object());
    if (!out.ok()) {
      EXPECT_THAT(out.status().message(), ::testing::HasSubstr("exceeds the limit")) << text;
    }
  }
  EXPECT_GT(runs, 100);
}

}  // namespace
}  // namespace platform::template_
