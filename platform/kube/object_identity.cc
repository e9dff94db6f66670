#include "platform/kube/object_identity.h"

#include <array>
#include <span>
#include <vector>

#include "platform/kube/gojson.h"

namespace platform::kube {
namespace {

// The levels of nesting whose keys the scan follows: "object", "metadata",
// "name" of a watch event.
constexpr size_t kTracked = 3;

// A string value the scan keeps: the one at `keys` (objects all the way).
struct Wanted {
  std::array<std::string_view, kTracked> keys;
  size_t depth;
  std::string* out;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Where the string that opens at text[at] ends (past its closing quote);
// npos when the text ends first.
size_t StringEnd(std::string_view text, size_t at) {
  size_t i = at + 1;
  for (;;) {
    i = NextQuoteOrBackslash(text, i);
    if (i >= text.size()) return std::string_view::npos;
    if (text[i] == '"') return i + 1;
    i += 2;  // the escaped character
  }
}

// Where the literal (number, true, false, null) at text[at] ends; npos
// when it is none.
size_t LiteralEnd(std::string_view text, size_t at) {
  for (std::string_view word : {"true", "false", "null"}) {
    if (text.substr(at, word.size()) == word) return at + word.size();
  }
  size_t i = at;
  if (i < text.size() && text[i] == '-') ++i;
  if (i >= text.size() || !IsDigit(text[i])) return std::string_view::npos;
  if (text[i] == '0') {
    ++i;
  } else {
    while (i < text.size() && IsDigit(text[i])) ++i;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (i >= text.size() || !IsDigit(text[i])) return std::string_view::npos;
    while (i < text.size() && IsDigit(text[i])) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= text.size() || !IsDigit(text[i])) return std::string_view::npos;
    while (i < text.size() && IsDigit(text[i])) ++i;
  }
  return i;
}

// The value of the JSON string token `token` (quotes included) as the
// reader reads it; empty when its escapes are not well-formed.
std::string StringValue(std::string_view token) {
  const std::string_view raw = token.substr(1, token.size() - 2);
  if (raw.find('\\') == std::string_view::npos) return std::string(raw);
  // A string is no nesting: the reader takes it without recursion.
  auto v = ParseJSON(token);
  return v.ok() && v->is_string() ? v->get<std::string>() : std::string();
}

Status InvalidAt(size_t at) {
  return Status::Error("invalid JSON at byte " + std::to_string(at + 1));
}

// Checks that `text` is one well-formed JSON object and keeps the string
// values `wanted` names.
Status Scan(std::string_view text, std::span<const Wanted> wanted) {
  enum class Expect { kValue, kFirstValueOrEnd, kFirstKeyOrEnd, kKey, kColon, kCommaOrEnd, kEnd };
  // The containers open, innermost last: true for an object. A bit a level,
  // never more levels than the text has bytes.
  std::vector<bool> open;
  // The key of the value being read at each of the first levels.
  std::array<std::string, kTracked> keys{};
  Expect expect = Expect::kValue;
  // Whether the value about to be read is at one of the paths wanted.
  auto wanted_here = [&]() -> const Wanted* {
    if (open.empty() || open.size() > kTracked) return nullptr;
    for (const Wanted& w : wanted) {
      if (w.depth != open.size()) continue;
      bool match = true;
      for (size_t level = 0; level < w.depth && match; ++level) {
        match = open[level] && keys[level] == w.keys[level];
      }
      if (match) return &w;
    }
    return nullptr;
  };
  auto after_value = [&] { expect = open.empty() ? Expect::kEnd : Expect::kCommaOrEnd; };
  auto close = [&] {
    open.pop_back();
    after_value();
  };
  // A byte order mark, skipped as the reader skips it.
  size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (true) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    // A NUL byte where a token may start ends the text, as for the reader.
    if (i == text.size() || text[i] == '\0') break;
    const char c = text[i];
    switch (expect) {
      case Expect::kEnd:
        return InvalidAt(i);
      case Expect::kColon:
        if (c != ':') return InvalidAt(i);
        ++i;
        expect = Expect::kValue;
        continue;
      case Expect::kCommaOrEnd:
        if (c == ',') {
          ++i;
          expect = open.back() ? Expect::kKey : Expect::kValue;
          continue;
        }
        if (c != (open.back() ? '}' : ']')) return InvalidAt(i);
        ++i;
        close();
        continue;
      case Expect::kFirstKeyOrEnd:
        if (c == '}') {
          ++i;
          close();
          continue;
        }
        [[fallthrough]];
      case Expect::kKey: {
        if (c != '"') return InvalidAt(i);
        const size_t end = StringEnd(text, i);
        if (end == std::string_view::npos) return InvalidAt(text.size());
        if (open.size() <= kTracked) {
          const size_t level = open.size() - 1;
          keys[level] = StringValue(text.substr(i, end - i));
          // A key given again replaces what came under it, as the reader
          // has the last one.
          for (const Wanted& w : wanted) {
            bool under = w.depth > level && w.keys[level] == keys[level];
            for (size_t up = 0; up < level && under; ++up)
              under = open[up] && keys[up] == w.keys[up];
            if (under) w.out->clear();
          }
        }
        i = end;
        expect = Expect::kColon;
        continue;
      }
      case Expect::kFirstValueOrEnd:
        if (c == ']') {
          ++i;
          close();
          continue;
        }
        [[fallthrough]];
      case Expect::kValue:
        if (c == '{' || c == '[') {
          if (open.empty() && c != '{') return Status::Error("not a JSON object");
          open.push_back(c == '{');
          if (open.size() <= kTracked) keys[open.size() - 1].clear();
          ++i;
          expect = c == '{' ? Expect::kFirstKeyOrEnd : Expect::kFirstValueOrEnd;
          continue;
        }
        if (open.empty()) return Status::Error("not a JSON object");
        if (c == '"') {
          const size_t end = StringEnd(text, i);
          if (end == std::string_view::npos) return InvalidAt(text.size());
          if (const Wanted* w = wanted_here()) {
            *w->out = StringValue(text.substr(i, end - i));
            if (w->out->size() > kMaxIdentityField) w->out->clear();
          }
          i = end;
        } else {
          const size_t end = LiteralEnd(text, i);
          if (end == std::string_view::npos) return InvalidAt(i);
          i = end;
        }
        after_value();
        continue;
    }
  }
  if (expect != Expect::kEnd) return Status::Error("unexpected end of JSON input");
  return Status();
}

}  // namespace

Result<ObjectIdentity> ScanObjectIdentity(std::string_view text) {
  ObjectIdentity id;
  const Wanted wanted[] = {
      {{"apiVersion"}, 1, &id.api_version},
      {{"kind"}, 1, &id.kind},
      {{"metadata", "namespace"}, 2, &id.ns},
      {{"metadata", "name"}, 2, &id.name},
      {{"metadata", "resourceVersion"}, 2, &id.resource_version},
      {{"metadata", "uid"}, 2, &id.uid},
  };
  if (Status s = Scan(text, wanted); !s.ok()) return s;
  return id;
}

Result<WatchEventIdentity> ScanWatchEventIdentity(std::string_view text) {
  WatchEventIdentity ev;
  ObjectIdentity& id = ev.object;
  const Wanted wanted[] = {
      {{"type"}, 1, &ev.type},
      {{"object", "apiVersion"}, 2, &id.api_version},
      {{"object", "kind"}, 2, &id.kind},
      {{"object", "metadata", "namespace"}, 3, &id.ns},
      {{"object", "metadata", "name"}, 3, &id.name},
      {{"object", "metadata", "resourceVersion"}, 3, &id.resource_version},
      {{"object", "metadata", "uid"}, 3, &id.uid},
  };
  if (Status s = Scan(text, wanted); !s.ok()) return s;
  return ev;
}

Unstructured IdentityObject(const ObjectIdentity& id) {
  Json meta = Json::object();
  auto put = [](Json& j, const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put(meta, "namespace", id.ns);
  put(meta, "name", id.name);
  put(meta, "resourceVersion", id.resource_version);
  put(meta, "uid", id.uid);
  Json obj = Json::object();
  put(obj, "apiVersion", id.api_version);
  put(obj, "kind", id.kind);
  obj["metadata"] = std::move(meta);
  return Unstructured(std::move(obj));
}

Status UndecodableObjectError(const ObjectIdentity& id, const Status& cause) {
  std::string what = "cannot decode ";
  what += id.kind.empty() ? "an object of unknown kind" : id.kind;
  what += ' ';
  if (!id.ns.empty()) what += id.ns + "/";
  what += id.name.empty() ? "(no name)" : id.name;
  what += " (";
  if (!id.api_version.empty()) what += "apiVersion " + id.api_version + ", ";
  what += "resourceVersion " + (id.resource_version.empty() ? "unknown" : id.resource_version);
  what += "): ";
  return Status::Wrap(what, cause);
}

}  // namespace platform::kube
