/*
 * Parses selector text into terms and tests objects against them. Both parsers treat blank text as
 * a selector that matches everything, cut the rest with SplitTerms, and fail as a whole on the
 * first bad term. Matching is a conjunction that stops at the first term that doesn't hold. Label
 * terms are compared with a flat map, field terms with the text FieldValue finds by walking the
 * JSON.
 */
#include "platform/manager/selector.h"

#include <cctype>

namespace platform::manager {
namespace {

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Splits on commas outside parentheses.
Result<std::vector<std::string>> SplitTerms(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  for (char c : text) {
    if (c == '(') ++depth;
    // Checked at once, so that ")a(" fails although its counts balance.
    if (c == ')' && --depth < 0)
      return Status::Error("unbalanced ')' in selector \"" + text + "\"");
    if (c == ',' && depth == 0) {
      out.push_back(Trim(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (depth != 0) return Status::Error("unbalanced '(' in selector \"" + text + "\"");
  // The last piece is added even when empty, so "a=b," yields "a=b" and "", and both parsers
  // reject the empty term.
  out.push_back(Trim(cur));
  return out;
}

bool ValidKey(const std::string& k) {
  if (k.empty() || k.size() > 316) return false;
  for (char c : k) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
          c == '/')) {
      return false;
    }
  }
  return true;
}

// An empty value is valid: "a=" selects objects whose label a is present and empty.
bool ValidValue(const std::string& v) {
  if (v.size() > 63) return false;
  for (char c : v) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<LabelSelector> LabelSelector::Parse(const std::string& text) {
  LabelSelector sel;
  if (Trim(text).empty()) return sel;
  auto terms = SplitTerms(text);
  if (!terms.ok()) return terms.status();
  for (const std::string& t : *terms) {
    auto bad = [&] { return Status::Error("invalid label selector term \"" + t + "\""); };
    if (t.empty()) return bad();
    Requirement r;
    size_t p;
    // The order of these tests matters, because "!=" and "==" both contain "=". Were the single
    // "=" tried first, "a!=b" would give the key "a!". With "k=v=w" the split is at the first "=",
    // and ValidValue then refuses "v=w".
    if (t[0] == '!') {
      r.key = Trim(t.substr(1));
      r.op = Op::kDoesNotExist;
    } else if ((p = t.find("!=")) != std::string::npos) {
      r.key = Trim(t.substr(0, p));
      r.op = Op::kNotEquals;
      r.values.insert(Trim(t.substr(p + 2)));
    } else if ((p = t.find("==")) != std::string::npos) {
      r.key = Trim(t.substr(0, p));
      r.op = Op::kEquals;
      r.values.insert(Trim(t.substr(p + 2)));
    } else if ((p = t.find('=')) != std::string::npos) {
      r.key = Trim(t.substr(0, p));
      r.op = Op::kEquals;
      r.values.insert(Trim(t.substr(p + 1)));
    } else if ((p = t.find('(')) != std::string::npos) {
      if (t.back() != ')') return bad();
      std::string head = Trim(t.substr(0, p));
      // The operator is the last word before the parenthesis: "app in" gives the key "app" and the
      // operator "in".
      size_t sp = head.find_last_of(" \t");
      if (sp == std::string::npos) return bad();
      std::string op = Trim(head.substr(sp + 1));
      r.key = Trim(head.substr(0, sp));
      if (op == "in") {
        r.op = Op::kIn;
      } else if (op == "notin") {
        r.op = Op::kNotIn;
      } else {
        return bad();
      }
      // Drops both parentheses. For "app in (db, web)" p is 7 and the size 16, so 7 characters
      // from index 8 remain: "db, web".
      std::string inner = t.substr(p + 1, t.size() - p - 2);
      size_t start = 0;
      while (true) {
        size_t c = inner.find(',', start);
        std::string v =
            Trim(inner.substr(start, c == std::string::npos ? std::string::npos : c - start));
        r.values.insert(v);
        if (c == std::string::npos) break;
        start = c + 1;
      }
      if (r.values.empty()) return bad();
    } else {
      r.key = t;
      r.op = Op::kExists;
    }
    // One check covers the keys of all branches; it is what turns away "a b", which got here as a
    // bare key.
    if (!ValidKey(r.key)) return bad();
    for (const auto& v : r.values) {
      if (!ValidValue(v)) return bad();
    }
    sel.reqs_.push_back(std::move(r));
  }
  return sel;
}

bool LabelSelector::Matches(const kube::StringMap& labels) const {
  for (const auto& r : reqs_) {
    auto it = labels.find(r.key);
    bool has = it != labels.end();
    switch (r.op) {
      case Op::kEquals:
      case Op::kIn:
        // An equality is a set of one value, so it shares this test with "in".
        if (!has || !r.values.count(it->second)) return false;
        break;
      case Op::kNotEquals:
      case Op::kNotIn:
        // An object without the label passes, so "missing!=db" holds for it.
        if (has && r.values.count(it->second)) return false;
        break;
      case Op::kExists:
        if (!has) return false;
        break;
      case Op::kDoesNotExist:
        if (has) return false;
        break;
    }
  }
  return true;
}

Result<FieldSelector> FieldSelector::Parse(const std::string& text) {
  FieldSelector sel;
  if (Trim(text).empty()) return sel;
  auto terms = SplitTerms(text);
  if (!terms.ok()) return terms.status();
  for (const std::string& t : *terms) {
    size_t p = t.find('=');
    // Looks for "!=" in the whole term, so a value containing it is refused too.
    if (p == std::string::npos || t.find("!=") != std::string::npos || p == 0) {
      return Status::Error("field selectors must be exact matches, got \"" + t + "\"");
    }
    size_t vstart = p + 1;
    // Skips the second sign of "==", so that "a==b" and "a=b" give the same term.
    if (vstart < t.size() && t[vstart] == '=') ++vstart;
    sel.terms_.push_back({Trim(t.substr(0, p)), Trim(t.substr(vstart))});
  }
  return sel;
}

bool FieldSelector::Matches(const kube::Json& obj) const {
  for (const auto& t : terms_) {
    // An absent field reads as "", so the term "a=" matches objects without a.
    if (FieldValue(obj, t.path) != t.value) return false;
  }
  return true;
}

std::string FieldValue(const kube::Json& obj, const std::string& path) {
  const kube::Json* cur = &obj;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string key =
        path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // A path that runs on past a string, number or array ends here as absent.
    if (!cur->is_object()) return "";
    auto it = cur->find(key);
    if (it == cur->end()) return "";
    cur = &*it;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (cur->is_string()) return cur->get<std::string>();
  if (cur->is_null()) return "";
  // The number 3 becomes "3" and true becomes "true", which is how such fields compare with
  // selector text.
  return cur->dump();
}

}  // namespace platform::manager
