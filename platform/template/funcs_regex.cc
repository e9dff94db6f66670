// Regular expressions in the reference language's syntax, run by RE2. The
// two syntaxes differ in a few places, which the pattern's translation
// bridges: `(?<name>` opens a named group, names may repeat, and `\C` (any
// byte) is refused. Matching follows the reference's rules too: the subject
// is read character by character (an invalid byte is U+FFFD), so no match
// starts inside a character, and an empty match right after a previous
// match is skipped.

#include <re2/re2.h>

#include <algorithm>
#include <memory>

#include "platform/template/format.h"
#include "platform/template/funcs.h"
#include "platform/template/unicode.h"

namespace platform::template_::internal_ {

namespace {

using P = Param;

// A compiled pattern and its groups' names by index (index 0, the whole
// match, has none; several groups may share a name).
struct Regex {
  std::unique_ptr<RE2> re;
  std::vector<std::string> names;
};

// A pattern error, worded as the reference words it.
Status SyntaxError(std::string_view what, std::string_view text) {
  return Status::Error("error parsing regexp: " + std::string(what) + ": `" + std::string(text) +
                       "`");
}

// Group names are ASCII letters, digits and '_'.
bool ValidGroupName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok =
        c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Rewrites a pattern into RE2's syntax: named groups become plain groups
// (their names go to `names`), so that both spellings and repeated names
// work; refuses what the reference refuses and RE2 takes. Everything else
// passes as it is, and RE2 judges it.
Result<std::string> Translate(std::string_view p, std::vector<std::string>& names) {
  std::string out;
  out.reserve(p.size());
  names.assign(1, "");
  bool in_class = false;
  // Open groups, each true when it captures. The reference refuses a
  // pattern nested past 1000 levels, which a chain of that many captures
  // always is (RE2 takes it).
  std::vector<bool> open;
  int open_captures = 0;
  constexpr int kMaxCaptureNesting = 1000;
  size_t i = 0;
  // Copies up to and including the next `close` (or the rest).
  auto copy_through = [&](std::string_view close, size_t from) {
    size_t e = p.find(close, from);
    size_t end = e == std::string_view::npos ? p.size() : e + close.size();
    out.append(p.substr(i, end - i));
    i = end;
  };
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) {
        out += c;
        ++i;
        continue;
      }
      char d = p[i + 1];
      if (d == 'C') return SyntaxError("invalid escape sequence", "\\C");
      if (d == 'Q' && !in_class) {
        copy_through("\\E", i + 2);
        continue;
      }
      if ((d == 'p' || d == 'P' || d == 'x') && i + 2 < p.size() && p[i + 2] == '{') {
        copy_through("}", i + 3);
        continue;
      }
      size_t len;
      Utf8Decode(p, i + 1, &len);
      out.append(p.substr(i, 1 + len));
      i += 1 + len;
      continue;
    }
    if (in_class) {
      if (p.substr(i, 2) == "[:" && p.find(":]", i + 2) != std::string_view::npos) {
        copy_through(":]", i + 2);
        continue;
      }
      if (c == ']') in_class = false;
      out += c;
      ++i;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      ++i;
      if (i < p.size() && p[i] == '^') out += p[i++];
      // A ']' right after the opening is a member.
      if (i < p.size() && p[i] == ']') out += p[i++];
      continue;
    }
    if (c == '(') {
      size_t name_at = 0;
      if (p.substr(i, 4) == "(?P<" && p.size() > i + 4) {
        name_at = i + 4;
      } else if (p.substr(i, 3) == "(?<" && p.size() > i + 3) {
        name_at = i + 3;
      }
      if (name_at != 0) {
        size_t close = p.find('>', name_at);
        if (close == std::string_view::npos) {
          return SyntaxError("invalid named capture", p.substr(i));
        }
        std::string_view name = p.substr(name_at, close - name_at);
        if (!ValidGroupName(name)) {
          return SyntaxError("invalid named capture", p.substr(i, close + 1 - i));
        }
        names.emplace_back(name);
        out += '(';
        i = close + 1;
        open.push_back(true);
        if (++open_captures >= kMaxCaptureNesting) {
          return SyntaxError("expression nests too deeply", p);
        }
        continue;
      }
      bool capture = p.substr(i, 2) != "(?";
      if (capture) names.emplace_back();
      open.push_back(capture);
      if (capture && ++open_captures >= kMaxCaptureNesting) {
        return SyntaxError("expression nests too deeply", p);
      }
    }
    if (c == ')' && !open.empty()) {
      if (open.back()) --open_captures;
      open.pop_back();
    }
    out += c;
    ++i;
  }
  return out;
}

// Compiles a pattern of the reference syntax.
Result<Regex> Compile(const std::string& pattern) {
  Regex r;
  auto translated = Translate(pattern, r.names);
  if (!translated.ok()) return translated.status();
  RE2::Options opts;
  opts.set_log_errors(false);
  r.re = std::make_unique<RE2>(*translated, opts);
  if (!r.re->ok()) {
    return Status::Error("error parsing regexp: " + r.re->error() + ": `" + pattern + "`");
  }
  r.names.resize(r.re->NumberOfCapturingGroups() + 1);
  return r;
}

// The subject as the matcher reads it: valid UTF-8, each invalid byte of
// the original replaced by U+FFFD, with offsets mapped back.
class Subject {
 public:
  explicit Subject(std::string_view s) : original_(s) {
    for (size_t i = 0; i < s.size();) {
      size_t len;
      int32_t r = Utf8Decode(s, i, &len);
      if (r == 0xFFFD && len == 1) {
        if (fixed_.empty() && bad_.empty()) fixed_.assign(s.substr(0, i));
        bad_.push_back(fixed_.size());
        fixed_ += "\xEF\xBF\xBD";
      } else if (!bad_.empty()) {
        fixed_.append(s.substr(i, len));
      }
      i += len;
    }
  }
  std::string_view text() const { return bad_.empty() ? original_ : std::string_view(fixed_); }
  // The original offset of an offset of text() at a character boundary.
  size_t Original(size_t pos) const {
    size_t before = std::lower_bound(bad_.begin(), bad_.end(), pos) - bad_.begin();
    return pos - 2 * before;
  }

 private:
  std::string_view original_;
  std::string fixed_;
  // Offsets in fixed_ of the replacement characters.
  std::vector<size_t> bad_;
};

// True unless s[i] continues a UTF-8 sequence.
bool AtCharStart(std::string_view s, size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// Submatch spans (begin, end) of successive matches, as offsets of the
// original subject; at most `n` when n >= 0. Only the whole match's span
// unless `with_groups` (finding groups takes RE2 a slower engine).
std::vector<std::vector<std::pair<size_t, size_t>>> FindAll(const Regex& rx,
                                                            std::string_view original, int64_t n,
                                                            bool with_groups = false) {
  const RE2& re = *rx.re;
  Subject subject(original);
  std::string_view s = subject.text();
  std::vector<std::vector<std::pair<size_t, size_t>>> out;
  int groups = with_groups ? re.NumberOfCapturingGroups() + 1 : 1;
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
    if (!AtCharStart(s, b)) {
      // RE2 tries every byte; only an empty-width test (\B) can match
      // inside a character, where the reference never looks.
      pos = b + 1;
      while (!AtCharStart(s, pos)) ++pos;
      continue;
    }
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
          spans.emplace_back(subject.Original(gb), subject.Original(gb + g.size()));
        }
      }
      out.push_back(std::move(spans));
    }
  }
  return out;
}

// Appends `repl` with $1, ${1}, $name and ${name} filled from one match.
// A name runs over letters, digits and '_' (any script); one of digits
// only is a group number unless it has a leading zero or is too long.
void Expand(const Regex& rx, std::string_view s, const std::vector<std::pair<size_t, size_t>>& m,
            std::string_view repl, std::string& out) {
  auto name_end = [&](size_t k) {
    while (k < repl.size()) {
      size_t len;
      int32_t r = Utf8Decode(repl, k, &len);
      if (r != '_' && !IsLetterRune(r) && !IsDigitRune(r)) break;
      k += len;
    }
    return k;
  };
  auto append_group = [&](size_t index) {
    if (index < m.size() && m[index].first != std::string_view::npos) {
      out += s.substr(m[index].first, m[index].second - m[index].first);
      return true;
    }
    return false;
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
    bool brace = i + 1 < repl.size() && repl[i + 1] == '{';
    size_t begin = i + (brace ? 2 : 1);
    size_t end = name_end(begin);
    if (end == begin || (brace && (end >= repl.size() || repl[end] != '}'))) {
      // Malformed: the '$' is text.
      out += '$';
      ++i;
      continue;
    }
    std::string_view name = repl.substr(begin, end - begin);
    i = brace ? end + 1 : end;
    int64_t num = 0;
    for (char d : name) {
      if (d < '0' || d > '9' || num >= 100000000) {
        num = -1;
        break;
      }
      num = num * 10 + (d - '0');
    }
    if (name[0] == '0' && name.size() > 1) num = -1;
    if (num >= 0) {
      append_group(static_cast<size_t>(num));
      continue;
    }
    // The first group of that name that took part in the match.
    for (size_t g = 1; g < rx.names.size(); ++g) {
      if (rx.names[g] == name && append_group(g)) break;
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
  bool expand = !literal && repl.find('$') != std::string::npos;
  for (const auto& m : FindAll(*re, s, -1, expand)) {
    out.append(s, last, m[0].first - last);
    if (expand) {
      Expand(*re, s, m, repl, out);
    } else {
      out += repl;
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
    return Value::Bool(!FindAll(*re, c.args[1].str(), 1).empty());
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
    for (const auto& mt : FindAll(*re, s, c.args[2].int_value())) {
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
    auto all = FindAll(*re, s, 1);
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
    // As there, a count of 0 is a nil list (JSON null).
    if (n == 0) return Value::NilList(ElemType::kString);
    if (!c.args[0].str().empty() && s.empty()) return StringList({""});
    size_t beg = 0, end = 0;
    for (const auto& mt : FindAll(*re, s, n)) {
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
