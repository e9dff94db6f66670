// Regular expressions (RE2 syntax, which the reference language's regexps
// share). Matching follows the reference's rules for repeated matches: an
// empty match right after a previous match is skipped.

#include <re2/re2.h>

#include <memory>

#include "platform/template/format.h"
#include "platform/template/funcs.h"

namespace platform::template_::internal_ {

namespace {

using P = Param;

Result<std::unique_ptr<RE2>> Compile(const std::string& pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (!re->ok())
    return Status::Error("error parsing regexp: " + re->error() + ": `" + pattern + "`");
  return re;
}

// Submatch spans (begin, end) of successive matches; at most `n` when
// n >= 0.
std::vector<std::vector<std::pair<size_t, size_t>>> FindAll(const RE2& re, std::string_view s,
                                                            int64_t n) {
  std::vector<std::vector<std::pair<size_t, size_t>>> out;
  int groups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(groups);
  size_t pos = 0;
  size_t prev_end = std::string_view::npos;
  while ((n < 0 || static_cast<int64_t>(out.size()) < n) && pos <= s.size()) {
    if (!re.Match(re2::StringPiece(s.data(), s.size()), pos, s.size(), RE2::UNANCHORED, sub.data(),
                  groups)) {
      break;
    }
    size_t b = sub[0].data() - s.data();
    size_t e = b + sub[0].size();
    bool accept = true;
    if (e == b) {
      if (b == prev_end) accept = false;
      if (b >= s.size()) {
        pos = s.size() + 1;
      } else {
        size_t len;
        Utf8Decode(s, b, &len);
        pos = b + len;
      }
    } else {
      pos = e;
    }
    prev_end = e;
    if (accept) {
      std::vector<std::pair<size_t, size_t>> spans;
      for (const auto& g : sub) {
        if (g.data() == nullptr) {
          spans.emplace_back(std::string_view::npos, std::string_view::npos);
        } else {
          size_t gb = g.data() - s.data();
          spans.emplace_back(gb, gb + g.size());
        }
      }
      out.push_back(std::move(spans));
    }
  }
  return out;
}

// Appends `repl` with $1, ${1}, $name and ${name} filled from one match.
void Expand(const RE2& re, std::string_view s, const std::vector<std::pair<size_t, size_t>>& m,
            std::string_view repl, std::string& out) {
  const auto& names = re.NamedCapturingGroups();
  auto is_name = [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  for (size_t i = 0; i < repl.size();) {
    char c = repl[i];
    if (c != '$') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 < repl.size() && repl[i + 1] == '$') {
      out += '$';
      i += 2;
      continue;
    }
    size_t j = i + 1;
    std::string_view name;
    if (j < repl.size() && repl[j] == '{') {
      size_t close = repl.find('}', j + 1);
      size_t k = j + 1;
      while (k < repl.size() && is_name(repl[k])) ++k;
      if (close == std::string_view::npos || k != close || close == j + 1) {
        out += '$';
        ++i;
        continue;
      }
      name = repl.substr(j + 1, close - j - 1);
      i = close + 1;
    } else {
      size_t k = j;
      while (k < repl.size() && is_name(repl[k])) ++k;
      if (k == j) {
        out += '$';
        ++i;
        continue;
      }
      name = repl.substr(j, k - j);
      i = k;
    }
    int index = -1;
    bool numeric = !name.empty();
    int64_t num = 0;
    for (char d : name) {
      if (d < '0' || d > '9') {
        numeric = false;
        break;
      }
      num = std::min<int64_t>(num * 10 + (d - '0'), 1 << 20);
    }
    if (numeric) {
      index = static_cast<int>(num);
    } else {
      auto it = names.find(std::string(name));
      if (it != names.end()) index = it->second;
    }
    if (index >= 0 && static_cast<size_t>(index) < m.size() &&
        m[index].first != std::string_view::npos) {
      out += s.substr(m[index].first, m[index].second - m[index].first);
    }
  }
}

Result<Value> ReplaceAll(Call& c, bool literal) {
  auto re = Compile(c.args[0].str());
  if (!re.ok()) return re.status();
  const std::string& s = c.args[1].str();
  const std::string& repl = c.args[2].str();
  std::string out;
  size_t last = 0;
  for (const auto& m : FindAll(**re, s, -1)) {
    out.append(s, last, m[0].first - last);
    if (literal) {
      out += repl;
    } else {
      Expand(**re, s, m, repl, out);
    }
    last = m[0].second;
    if (out.size() > c.limits().max_value_bytes) break;
  }
  if (last < s.size()) out.append(s, last);
  Status st = c.Reserve(out.size());
  if (!st.ok()) return st;
  return Value::String(std::move(out));
}

std::string QuoteMeta(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Registers `name` and its must- form; only regexMatch differs between
// them (a bad pattern gives false instead of an error).
void DefRegex(FuncMap& m, const std::string& name, std::vector<Param> params, FuncImpl f) {
  Def(m, name, params, f);
  std::string must = "must" + std::string(1, static_cast<char>(name[0] - 32)) + name.substr(1);
  Def(m, must, params, f);
}

}  // namespace

void AddRegexFuncs(FuncMap& m) {
  auto match = [](Call& c) -> Result<Value> {
    auto re = Compile(c.args[0].str());
    if (!re.ok()) return re.status();
    return Value::Bool(RE2::PartialMatch(c.args[1].str(), **re));
  };
  DefRegex(m, "regexMatch", {P::kString, P::kString}, match);
  Def(m, "regexMatch", {P::kString, P::kString}, [match](Call& c) -> Result<Value> {
    Result<Value> r = match(c);
    if (!r.ok()) return Value::Bool(false);
    return r;
  });
  DefRegex(m, "regexFindAll", {P::kString, P::kString, P::kInt}, [](Call& c) -> Result<Value> {
    auto re = Compile(c.args[0].str());
    if (!re.ok()) return re.status();
    const std::string& s = c.args[1].str();
    std::vector<std::string> out;
    for (const auto& mt : FindAll(**re, s, c.args[2].int_value())) {
      out.push_back(s.substr(mt[0].first, mt[0].second - mt[0].first));
    }
    // No match is a nil list (JSON null), not an empty one.
    if (out.empty()) return Value::NilList(ElemType::kString);
    Status st = c.ReserveList(out.size());
    if (!st.ok()) return st;
    return StringList(std::move(out));
  });
  DefRegex(m, "regexFind", {P::kString, P::kString}, [](Call& c) -> Result<Value> {
    auto re = Compile(c.args[0].str());
    if (!re.ok()) return re.status();
    const std::string& s = c.args[1].str();
    auto all = FindAll(**re, s, 1);
    if (all.empty()) return Value::String("");
    return Value::String(s.substr(all[0][0].first, all[0][0].second - all[0][0].first));
  });
  DefRegex(m, "regexReplaceAll", {P::kString, P::kString, P::kString},
           [](Call& c) { return ReplaceAll(c, false); });
  DefRegex(m, "regexReplaceAllLiteral", {P::kString, P::kString, P::kString},
           [](Call& c) { return ReplaceAll(c, true); });
  DefRegex(m, "regexSplit", {P::kString, P::kString, P::kInt}, [](Call& c) -> Result<Value> {
    auto re = Compile(c.args[0].str());
    if (!re.ok()) return re.status();
    const std::string& s = c.args[1].str();
    int64_t n = c.args[2].int_value();
    std::vector<std::string> out;
    if (n == 0) return StringList({});
    if (!c.args[0].str().empty() && s.empty()) return StringList({""});
    size_t beg = 0, end = 0;
    for (const auto& mt : FindAll(**re, s, n)) {
      if (n > 0 && static_cast<int64_t>(out.size()) == n - 1) break;
      end = mt[0].first;
      if (mt[0].second != 0) out.push_back(s.substr(beg, end - beg));
      beg = mt[0].second;
    }
    if (end != s.size()) out.push_back(s.substr(beg));
    Status st = c.ReserveList(out.size());
    if (!st.ok()) return st;
    return StringList(std::move(out));
  });
  Def(m, "regexQuoteMeta", {P::kString}, [](Call& c) -> Result<Value> {
    Status st = c.Reserve(c.args[0].size() * 2);
    if (!st.ok()) return st;
    return Value::String(QuoteMeta(c.args[0].str()));
  });
}

}  // namespace platform::template_::internal_
