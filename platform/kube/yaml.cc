#include "platform/kube/yaml.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "platform/kube/gojson.h"

namespace platform::kube {

namespace {

using Json = nlohmann::json;

bool OneOf(const std::string& s, std::initializer_list<const char*> xs) {
  for (const char* x : xs) {
    if (s == x) return true;
  }
  return false;
}

// An integer in YAML 1.1 syntax, or false.
bool ParseInt(const std::string& in, Json* out) {
  std::string s;
  for (char c : in) {
    if (c != '_') s += c;
  }
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  std::string body = s.substr(i);
  if (body.empty()) return false;
  int base = 10;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    base = 16;
    body = body.substr(2);
  } else if (body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B')) {
    base = 2;
    body = body.substr(2);
  } else if (body.size() > 1 && body[0] == '0') {
    base = 8;
    body = body.substr(1);
  }
  for (char c : body) {
    int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : std::isxdigit(static_cast<unsigned char>(c))
                ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                : 99;
    if (d >= base) return false;
  }
  errno = 0;
  unsigned long long v = std::strtoull(body.c_str(), nullptr, base);
  if (errno == ERANGE) {
    // Too large for 64 bits: a float, as the Go decoder does.
    double f = std::strtod(s.c_str(), nullptr);
    *out = f;
    return true;
  }
  if (neg) {
    if (v > 9223372036854775808ull) {
      *out = -static_cast<double>(v);
    } else {
      *out = v == 9223372036854775808ull ? INT64_MIN : -static_cast<int64_t>(v);
    }
  } else if (v <= static_cast<unsigned long long>(INT64_MAX)) {
    *out = static_cast<int64_t>(v);
  } else {
    *out = static_cast<uint64_t>(v);
  }
  return true;
}

bool ParseFloat(const std::string& s, Json* out, Status* err) {
  if (OneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF",
                ".nan", ".NaN", ".NAN"})) {
    *err = Status::Error("cannot represent " + s + " in JSON");
    return true;
  }
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
  bool dot = false;
  if (i < n && s[i] == '.') {
    dot = true;
    ++i;
    while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  bool exp = false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t ed = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++ed;
    if (ed == 0) return false;
    exp = true;
  }
  if (i != n || (!dot && !exp)) return false;
  *out = std::strtod(s.c_str(), nullptr);
  return true;
}

Result<Json> Scalar(const YAML::Node& n) {
  const std::string& v = n.Scalar();
  const std::string& tag = n.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return Json(v);
  if (tag != "?" && !tag.empty() && tag.rfind("tag:yaml.org,2002:", 0) != 0) return Json(v);
  if (OneOf(v, {"", "~", "null", "Null", "NULL"})) return Json(nullptr);
  if (OneOf(v, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "true", "True", "TRUE"})) {
    return Json(true);
  }
  if (OneOf(v, {"n", "N", "no", "No", "NO", "off", "Off", "OFF", "false", "False", "FALSE"})) {
    return Json(false);
  }
  Json out;
  if (ParseInt(v, &out)) return out;
  Status err;
  if (ParseFloat(v, &out, &err)) {
    if (!err.ok()) return err;
    return out;
  }
  return Json(v);
}

Result<Json> Convert(const YAML::Node& n, int depth) {
  if (depth > 1000) return Status::Error("YAML nesting too deep");
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Json(nullptr);
    case YAML::NodeType::Scalar:
      return Scalar(n);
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
      for (const auto& kv : n) {
        std::string key;
        if (kv.first.IsNull() || !kv.first.IsDefined()) {
          key = "null";
        } else if (kv.first.IsScalar()) {
          auto k = Scalar(kv.first);
          if (!k.ok()) return k.status();
          if (k->is_string()) {
            key = k->get<std::string>();
          } else {
            key = k->is_null() ? "null" : GoJSON(*k);
          }
        } else {
          return Status::Error("YAML map keys must be scalars");
        }
        auto v = Convert(kv.second, depth + 1);
        if (!v.ok()) return v.status();
        obj[key] = std::move(*v);
      }
      return obj;
    }
  }
  return Json(nullptr);
}

}  // namespace

Result<Json> YAMLToJSON(const std::string& yaml) {
  try {
    YAML::Node n = YAML::Load(yaml);
    return Convert(n, 0);
  } catch (const YAML::Exception& e) {
    return Status::Error(std::string("error converting YAML to JSON: ") + e.what());
  }
}

Result<std::vector<Json>> YAMLDocumentsToJSON(const std::string& yaml) {
  std::vector<Json> out;
  try {
    for (const YAML::Node& n : YAML::LoadAll(yaml)) {
      auto j = Convert(n, 0);
      if (!j.ok()) return j.status();
      if (!j->is_null()) out.push_back(std::move(*j));
    }
  } catch (const YAML::Exception& e) {
    return Status::Error(std::string("error converting YAML to JSON: ") + e.what());
  }
  return out;
}

}  // namespace platform::kube
