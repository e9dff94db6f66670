#include "platform/kube/yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "platform/kube/base64.h"
#include "platform/kube/gojson.h"

namespace platform::kube {

namespace {

using Json = nlohmann::json;

constexpr char kTagPrefix[] = "tag:yaml.org,2002:";
constexpr char kMergeError[] = "map merge requires map or sequence of maps as the value";

bool OneOf(const std::string& s, std::initializer_list<const char*> xs) {
  for (const char* x : xs) {
    if (s == x) return true;
  }
  return false;
}

std::string WithoutUnderscores(const std::string& in) {
  std::string s;
  for (char c : in) {
    if (c != '_') s += c;
  }
  return s;
}

// An integer the way Go reads one with base 0 ("0x", "0o", "0b", a leading 0
// for octal, an optional sign): int64, else (unsigned only) uint64.
std::optional<Json> ParseInt(const std::string& s) {
  size_t i = 0;
  bool neg = false, sign = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    sign = true;
    ++i;
  }
  int base = 10;
  if (s.size() - i > 1 && s[i] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i + 1])));
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : (p == 'o' ? 8 : 2);
      i += 2;
    } else {
      base = 8;
      i += 1;
    }
  }
  if (i >= s.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    int c = std::tolower(static_cast<unsigned char>(s[i]));
    int d = c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : 99);
    if (d >= base) return std::nullopt;
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return std::nullopt;  // beyond 64 bits
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  if (neg) {
    if (v > kMinMagnitude) return std::nullopt;
    return Json(v == kMinMagnitude ? INT64_MIN : -static_cast<int64_t>(v));
  }
  if (v <= static_cast<uint64_t>(INT64_MAX)) return Json(static_cast<int64_t>(v));
  if (sign) return std::nullopt;  // an unsigned integer takes no sign
  return Json(v);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, read as a double;
// none when the value is beyond the range of a double.
std::optional<Json> ParseFloat(const std::string& s) {
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  } else if (int_digits == 0) {
    return std::nullopt;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t ed = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++ed;
    if (ed == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  double f = std::strtod(s.c_str(), nullptr);
  // Too large for a double: the text stays a string, as in Kubernetes.
  if (std::isinf(f)) return std::nullopt;
  return Json(f);
}

// A plain scalar resolved with YAML 1.1 rules: the first character decides
// what it may be, so "_12" or "x1" are strings whatever follows.
Result<Json> ResolvePlain(const std::string& v) {
  if (OneOf(v, {"", "~", "null", "Null", "NULL"})) return Json(nullptr);
  if (OneOf(v, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "true", "True", "TRUE"})) {
    return Json(true);
  }
  if (OneOf(v, {"n", "N", "no", "No", "NO", "off", "Off", "OFF", "false", "False", "FALSE"})) {
    return Json(false);
  }
  if (OneOf(v, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) return Json(INFINITY);
  if (OneOf(v, {"-.inf", "-.Inf", "-.INF"})) return Json(-INFINITY);
  if (OneOf(v, {".nan", ".NaN", ".NAN"})) return Json(NAN);
  char c = v[0];
  if (c == '.') {
    // Underscores only between digits here.
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '_' &&
          (i == 0 || i + 1 == v.size() || !std::isdigit(static_cast<unsigned char>(v[i - 1])) ||
           !std::isdigit(static_cast<unsigned char>(v[i + 1])))) {
        return Json(v);
      }
    }
    if (auto f = ParseFloat(WithoutUnderscores(v))) return *f;
  } else if (c == '+' || c == '-' || (c >= '0' && c <= '9')) {
    std::string plain = WithoutUnderscores(v);
    if (auto i = ParseInt(plain)) return *i;
    if (auto f = ParseFloat(plain)) return *f;
    // A "0b" prefix before a signed binary number still reads as one.
    if (plain.rfind("0b", 0) == 0 && plain.size() > 3 && (plain[2] == '+' || plain[2] == '-')) {
      std::string rest = plain.substr(2);
      if (auto i = ParseInt(rest.substr(0, 1) + "0b" + rest.substr(1))) return *i;
    }
  }
  return Json(v);
}

// The scalar as a JSON value (non-finite floats included: the caller decides).
Result<Json> Scalar(const YAML::Node& n) {
  const std::string& v = n.Scalar();
  const std::string& tag = n.Tag();
  // "!" marks a quoted scalar; tags of other vocabularies keep the text.
  if (tag == "!" || tag == std::string(kTagPrefix) + "str") return Json(v);
  if (tag == std::string(kTagPrefix) + "binary") {
    auto data = Base64Decode(v);
    if (!data.ok()) return Status::Error("!!binary value contains invalid base64 data");
    return Json(std::move(*data));
  }
  if (tag != "?" && !tag.empty() && tag.rfind(kTagPrefix, 0) != 0) return Json(v);
  auto r = ResolvePlain(v);
  if (!r.ok() || tag == "?" || tag.empty()) return r;
  // An explicit core tag must agree with what the text is.
  std::string want = tag.substr(sizeof(kTagPrefix) - 1);
  bool fits = (want == "int" && r->is_number_integer()) || (want == "float" && r->is_number()) ||
              (want == "bool" && r->is_boolean()) || (want == "null" && r->is_null()) ||
              !OneOf(want, {"int", "float", "bool", "null"});
  if (!fits) return Status::Error("cannot decode `" + v + "` as a !!" + want);
  if (want == "float" && r->is_number_integer()) return Json(r->get<double>());
  return r;
}

// A float key as Go writes one: single precision, %g-style.
std::string FloatKey(double f) {
  if (std::isnan(f)) return ".nan";
  if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
  auto v = static_cast<float>(f);
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
  if (exp < -4 || exp >= 6) return sci;
  r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

class Converter {
 public:
  // The bound of JSON from outside: the result is handled the same way.
  static constexpr int kMaxDepth = kMaxJSONDepth;

  // Expanding aliases may multiply a small text without bound; the budget
  // keeps a hostile document from taking all memory.
  explicit Converter(size_t input_size) : budget_(100 * input_size + 10000) {}

  Result<Json> Convert(const YAML::Node& n, int depth) {
    if (depth > kMaxDepth) return Status::Error("YAML nesting too deep");
    if (++visited_ > budget_) return Status::Error("document contains excessive aliasing");
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return Json(nullptr);
      case YAML::NodeType::Scalar: {
        auto v = Scalar(n);
        if (v.ok() && v->is_number_float() && !std::isfinite(v->get<double>())) {
          return Status::Error("cannot represent " + n.Scalar() + " in JSON");
        }
        return v;
      }
      case YAML::NodeType::Sequence: {
        Json arr = Json::array();
        for (const auto& e : n) {
          auto v = Convert(e, depth + 1);
          if (!v.ok()) return v.status();
          arr.push_back(std::move(*v));
        }
        return arr;
      }
      case YAML::NodeType::Map: {
        Json obj = Json::object();
        if (Status s = ConvertMapInto(n, depth, obj); !s.ok()) return s;
        return obj;
      }
    }
    return Json(nullptr);
  }

 private:
  static bool IsMergeKey(const YAML::Node& k) {
    return k.IsScalar() && k.Scalar() == "<<" &&
           (k.Tag() == "?" || k.Tag() == std::string(kTagPrefix) + "merge");
  }

  static Result<std::string> Key(const YAML::Node& k) {
    if (k.IsNull() || !k.IsDefined()) return std::string("null");
    if (!k.IsScalar()) return Status::Error("YAML map keys must be scalars");
    auto v = Scalar(k);
    if (!v.ok()) return v.status();
    if (v->is_string()) return v->get<std::string>();
    if (v->is_null()) return std::string("null");
    if (v->is_number_float()) return FloatKey(v->get<double>());
    return GoJSON(*v);
  }

  // Keys are set in document order, merged ones included: a key written
  // before a merge is overridden by it, as the Kubernetes tools read it.
  Status ConvertMapInto(const YAML::Node& n, int depth, Json& obj) {
    for (const auto& kv : n) {
      if (IsMergeKey(kv.first)) {
        if (Status s = Merge(kv.second, depth, obj); !s.ok()) return s;
        continue;
      }
      auto key = Key(kv.first);
      if (!key.ok()) return key.status();
      auto v = Convert(kv.second, depth + 1);
      if (!v.ok()) return v.status();
      obj[*key] = std::move(*v);
    }
    return Status();
  }

  Status Merge(const YAML::Node& v, int depth, Json& obj) {
    // A map may merge itself through an alias: the depth bounds that cycle,
    // which never passes through Convert.
    if (depth > kMaxDepth) return Status::Error("YAML nesting too deep");
    if (++visited_ > budget_) return Status::Error("document contains excessive aliasing");
    if (v.IsMap()) return ConvertMapInto(v, depth + 1, obj);
    if (!v.IsSequence()) return Status::Error(kMergeError);
    // Earlier maps of the list take precedence.
    for (size_t i = v.size(); i-- > 0;) {
      if (!v[i].IsMap()) return Status::Error(kMergeError);
      if (Status s = ConvertMapInto(v[i], depth + 1, obj); !s.ok()) return s;
    }
    return Status();
  }

  size_t budget_;
  size_t visited_ = 0;
};

}  // namespace

Result<Json> YAMLToJSON(const std::string& yaml) {
  try {
    YAML::Node n = YAML::Load(yaml);
    return Converter(yaml.size()).Convert(n, 0);
  } catch (const YAML::Exception& e) {
    return Status::Error(std::string("error converting YAML to JSON: ") + e.what());
  }
}

namespace {

// Where each document's first node starts. The library's document loop
// never ends on a few malformed streams ("\n\n,"): it yields the same
// empty document again and again without reading on.
class DocumentStarts : public YAML::EventHandler {
 public:
  // Whether the last document began where the one before it did.
  bool stuck() const { return stuck_; }
  void OnDocumentStart(const YAML::Mark&) override { first_ = true; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& m, YAML::anchor_t) override { Node(m); }
  void OnAlias(const YAML::Mark& m, YAML::anchor_t) override { Node(m); }
  void OnScalar(const YAML::Mark& m, const std::string&, YAML::anchor_t,
                const std::string&) override {
    Node(m);
  }
  void OnSequenceStart(const YAML::Mark& m, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    Node(m);
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark& m, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    Node(m);
  }
  void OnMapEnd() override {}

 private:
  void Node(const YAML::Mark& m) {
    if (!first_) return;
    first_ = false;
    if (last_ && *last_ == m.pos) stuck_ = true;
    last_ = m.pos;
  }
  bool first_ = false;
  bool stuck_ = false;
  std::optional<int> last_;
};

}  // namespace

Result<std::vector<Json>> YAMLDocumentsToJSON(const std::string& yaml) {
  std::vector<Json> out;
  try {
    // A first pass over the events finds a stream the loader would loop on.
    std::istringstream in(yaml);
    YAML::Parser parser(in);
    DocumentStarts starts;
    while (parser.HandleNextDocument(starts)) {
      if (starts.stuck()) {
        return Status::Error("error converting YAML to JSON: the document stream does not advance");
      }
    }
    Converter conv(yaml.size());
    for (const YAML::Node& n : YAML::LoadAll(yaml)) {
      auto j = conv.Convert(n, 0);
      if (!j.ok()) return j.status();
      if (!j->is_null()) out.push_back(std::move(*j));
    }
  } catch (const YAML::Exception& e) {
    return Status::Error(std::string("error converting YAML to JSON: ") + e.what());
  }
  return out;
}

}  // namespace platform::kube
