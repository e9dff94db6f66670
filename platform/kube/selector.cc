#include "platform/kube/selector.h"

#include <algorithm>
#include <cctype>

namespace platform::kube {

namespace {

bool NameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
}

Status ValidateName(const std::string& n, const std::string& what) {
  if (n.empty() || n.size() > 63 || !std::isalnum(static_cast<unsigned char>(n.front())) ||
      !std::isalnum(static_cast<unsigned char>(n.back())) ||
      !std::all_of(n.begin(), n.end(), NameChar)) {
    return Status::Error("invalid label " + what + " \"" + n +
                         "\": must be 63 characters or less, begin and end with an alphanumeric "
                         "character and contain only alphanumerics, '-', '_' or '.'");
  }
  return Status();
}

class Lexer {
 public:
  explicit Lexer(const std::string& s) : s_(s) {}
  void Skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  bool Done() {
    Skip();
    return i_ >= s_.size();
  }
  char Peek() {
    Skip();
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  bool Eat(std::string_view t) {
    Skip();
    if (s_.compare(i_, t.size(), t) == 0) {
      i_ += t.size();
      return true;
    }
    return false;
  }
  // A key or value: everything up to a delimiter.
  std::string Word() {
    Skip();
    size_t b = i_;
    while (i_ < s_.size() && !std::isspace(static_cast<unsigned char>(s_[i_])) &&
           std::string_view("=!(),<>").find(s_[i_]) == std::string_view::npos) {
      ++i_;
    }
    return s_.substr(b, i_ - b);
  }

 private:
  const std::string& s_;
  size_t i_ = 0;
};

const char* OpText(SelectorOp op) {
  switch (op) {
    case SelectorOp::kEquals:
      return "=";
    case SelectorOp::kNotEquals:
      return "!=";
    case SelectorOp::kIn:
      return " in ";
    case SelectorOp::kNotIn:
      return " notin ";
    case SelectorOp::kGreaterThan:
      return ">";
    case SelectorOp::kLessThan:
      return "<";
    default:
      return "";
  }
}

bool ParseInt(const std::string& s, long long* out) {
  if (s.empty()) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return false;
  }
  try {
    *out = std::stoll(s);
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace

Status ValidateLabelKey(const std::string& key) {
  auto slash = key.find('/');
  if (slash == std::string::npos) return ValidateName(key, "key");
  std::string prefix = key.substr(0, slash);
  if (prefix.empty() || prefix.size() > 253 ||
      !std::all_of(prefix.begin(), prefix.end(), [](char c) {
        return std::islower(static_cast<unsigned char>(c)) ||
               std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.';
      })) {
    return Status::Error("invalid label key \"" + key + "\": prefix must be a DNS subdomain");
  }
  return ValidateName(key.substr(slash + 1), "key");
}

Status ValidateLabelValue(const std::string& value) {
  if (value.empty()) return Status();
  return ValidateName(value, "value");
}

bool Requirement::Matches(const StringMap& labels) const {
  auto it = labels.find(key);
  bool has = it != labels.end();
  switch (op) {
    case SelectorOp::kExists:
      return has;
    case SelectorOp::kDoesNotExist:
      return !has;
    case SelectorOp::kEquals:
    case SelectorOp::kIn:
      return has && values.count(it->second) > 0;
    case SelectorOp::kNotEquals:
    case SelectorOp::kNotIn:
      return !has || values.count(it->second) == 0;
    case SelectorOp::kGreaterThan:
    case SelectorOp::kLessThan: {
      long long have, want;
      if (!has || values.size() != 1 || !ParseInt(it->second, &have) ||
          !ParseInt(*values.begin(), &want)) {
        return false;
      }
      return op == SelectorOp::kGreaterThan ? have > want : have < want;
    }
  }
  return false;
}

std::string Requirement::String() const {
  if (op == SelectorOp::kExists) return key;
  if (op == SelectorOp::kDoesNotExist) return "!" + key;
  std::string out = key + OpText(op);
  bool set = op == SelectorOp::kIn || op == SelectorOp::kNotIn;
  if (set) out += "(";
  bool first = true;
  for (const auto& v : values) {
    if (!first) out += ",";
    first = false;
    out += v;
  }
  if (set) out += ")";
  return out;
}

Result<LabelSelector> LabelSelector::Parse(const std::string& text) {
  LabelSelector sel;
  Lexer lx(text);
  if (lx.Done()) return sel;
  for (;;) {
    Requirement r;
    if (lx.Eat("!")) {
      r.key = lx.Word();
      r.op = SelectorOp::kDoesNotExist;
    } else {
      r.key = lx.Word();
      if (lx.Eat("==") || lx.Eat("=")) {
        r.op = SelectorOp::kEquals;
      } else if (lx.Eat("!=")) {
        r.op = SelectorOp::kNotEquals;
      } else if (lx.Eat(">")) {
        r.op = SelectorOp::kGreaterThan;
      } else if (lx.Eat("<")) {
        r.op = SelectorOp::kLessThan;
      } else if (lx.Peek() == 'i' || lx.Peek() == 'n') {
        std::string w = lx.Word();
        if (w == "in") {
          r.op = SelectorOp::kIn;
        } else if (w == "notin") {
          r.op = SelectorOp::kNotIn;
        } else {
          return Status::Error("unable to parse requirement: found '" + w +
                               "', expected: in, notin, =, ==, !=, gt, lt");
        }
      } else {
        r.op = SelectorOp::kExists;
      }
      if (r.op == SelectorOp::kIn || r.op == SelectorOp::kNotIn) {
        if (!lx.Eat("(")) return Status::Error("unable to parse requirement: expected '('");
        for (;;) {
          std::string v = lx.Word();
          if (Status s = ValidateLabelValue(v); !s.ok()) return s;
          r.values.insert(v);
          if (lx.Eat(")")) break;
          if (!lx.Eat(",")) {
            return Status::Error("unable to parse requirement: expected ',' or ')'");
          }
        }
      } else if (r.op != SelectorOp::kExists) {
        std::string v = lx.Word();
        if (r.op == SelectorOp::kGreaterThan || r.op == SelectorOp::kLessThan) {
          long long n;
          if (!ParseInt(v, &n)) {
            return Status::Error(
                "invalid requirement: for 'Gt', 'Lt' operators, the value "
                "must be an integer");
          }
        } else if (Status s = ValidateLabelValue(v); !s.ok()) {
          return s;
        }
        r.values.insert(v);
      }
    }
    if (Status s = ValidateLabelKey(r.key); !s.ok()) return s;
    sel.reqs_.push_back(std::move(r));
    if (lx.Done()) break;
    if (!lx.Eat(",")) return Status::Error("unable to parse requirement: expected ','");
  }
  std::stable_sort(sel.reqs_.begin(), sel.reqs_.end(),
                   [](const Requirement& a, const Requirement& b) { return a.key < b.key; });
  return sel;
}

LabelSelector LabelSelector::FromMap(const StringMap& labels) {
  LabelSelector sel;
  for (const auto& [k, v] : labels) sel.reqs_.push_back({k, SelectorOp::kEquals, {v}});
  return sel;
}

bool LabelSelector::Matches(const StringMap& labels) const {
  for (const auto& r : reqs_) {
    if (!r.Matches(labels)) return false;
  }
  return true;
}

std::string LabelSelector::String() const {
  std::string out;
  for (const auto& r : reqs_) {
    if (!out.empty()) out += ",";
    out += r.String();
  }
  return out;
}

}  // namespace platform::kube
