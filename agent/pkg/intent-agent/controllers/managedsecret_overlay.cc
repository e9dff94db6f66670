/*
 * Turns the overlay carried for a managed Secret into new contents for that Secret. The overlay is
 * decoded from base64, run as a template over a JSON copy of the Secret, converted from YAML to
 * JSON and parsed again. Only then are its two members checked and written back. Every step that
 * can fail comes before the first write, which is what keeps the caller's Secret intact on an
 * error.
 */
#include "agent/pkg/intent-agent/controllers/managedsecret_overlay.h"

#include <map>
#include <optional>

#include "platform/kube/base64.h"
#include "platform/kube/gojson.h"
#include "platform/kube/yaml.h"
#include "platform/template/template.h"

namespace agent::pkg::intent_agent::controllers {

using nlohmann::json;
using platform::Result;
using platform::Status;

namespace {

using TextMap = std::map<std::string, std::string>;

// One optional member of the overlay's result: absent or null is nothing.
// The message names the member and key only, never a value.
Result<std::optional<TextMap>> TextMember(const json& result, const char* member) {
  auto it = result.find(member);
  if (it == result.end() || it->is_null()) return std::optional<TextMap>();
  if (!it->is_object()) {
    return Status::Error(std::string("member \"") + member + "\" is not an object");
  }
  // An empty object gives an empty map, not nullopt, so an overlay with "data: {}" clears the data
  // while one without the member keeps it.
  TextMap out;
  for (const auto& [key, value] : it->items()) {
    // Nothing is converted to text: an unquoted YAML 1 arrives as a number and fails, so the
    // overlay must quote it.
    if (!value.is_string()) {
      return Status::Error(std::string("member \"") + member + "\" key \"" + key +
                           "\" is not a string");
    }
    out.emplace(key, value.get<std::string>());
  }
  return std::optional<TextMap>(std::move(out));
}

// The Secret as the API writes it: every member the type has, data in
// base64.
Result<json> SecretMap(const platform::kube::Unstructured& secret) {
  const json& c = secret.content();
  if (!c.is_object()) return Status::Error("secret is not an object");
  json m = json::object();
  for (const char* key :
       {"apiVersion", "kind", "metadata", "immutable", "data", "stringData", "type"}) {
    if (auto it = c.find(key); it != c.end() && !it->is_null()) m[key] = *it;
  }
  if (!m.contains("metadata")) m["metadata"] = json::object();
  return m;
}

}  // namespace

Result<std::string> RenderJSON(const std::string& name, const std::string& text, const json& data) {
  auto t = platform::template_::Template::Parse(name, text);
  if (!t.ok()) return Status::Wrap("error parsing template " + name + ", ", t.status());
  auto out = t->Execute(data);
  if (!out.ok()) return Status::Wrap("error executing " + name + " template, ", out.status());
  auto converted = platform::kube::YAMLToJSON(*out);
  // Text that is not YAML is no error here; ApplySecretOverlay meets it when parsing the JSON and
  // reports it there.
  if (!converted.ok()) return std::move(*out);
  // Texts that are not UTF-8 (binary values decoded) cannot be JSON: each
  // such byte becomes U+FFFD, as the other writers of these objects do.
  return converted->dump(-1, ' ', false, json::error_handler_t::replace);
}

Status ApplySecretOverlay(const std::string& overlay, platform::kube::Unstructured* secret) {
  if (overlay.empty()) return {};
  auto text = platform::kube::Base64Decode(overlay);
  if (!text.ok()) return Status::Wrap("error decoding overlay, ", text.status());
  auto data = SecretMap(*secret);
  if (!data.ok()) return Status::Wrap("error converting secret to unstructured, ", data.status());
  auto rendered = RenderJSON(kOverlayTemplateName, *text, *data);
  if (!rendered.ok()) return Status::Wrap("error rendering overlay, ", rendered.status());

  auto parsed = platform::kube::ParseJSON(*rendered);
  // A failed parse also leaves null here, so `bad` must be checked before the null test below, or
  // broken output would pass as an overlay that changes nothing.
  json result = parsed.ok() ? std::move(*parsed) : json();
  Status bad;
  if (!parsed.ok()) {
    bad = parsed.status();
  } else if (!result.is_null() && !result.is_object()) {
    bad = Status::Error("result is not an object");
  }
  if (!bad.ok()) return Status::Wrap("error unmarshaling overlay result, ", bad);
  if (result.is_null()) return {};
  auto new_data = TextMember(result, "data");
  if (!new_data.ok()) return Status::Wrap("error unmarshaling overlay result, ", new_data.status());
  auto new_string_data = TextMember(result, "stringData");
  if (!new_string_data.ok()) {
    return Status::Wrap("error unmarshaling overlay result, ", new_string_data.status());
  }
  if (*new_data) {
    json d = json::object();
    // The template sees base64 but must emit plain text: over {"k": "djE="}, an overlay giving
    // "plain: text value" leaves only "plain", encoded here, and "k" is dropped. Emitting "djE="
    // itself would encode it twice.
    for (const auto& [k, v] : **new_data) d[k] = platform::kube::Base64Encode(v);
    secret->content()["data"] = std::move(d);
  }
  if (*new_string_data) {
    json d = json::object();
    // Stays plain, since the API server encodes stringData and merges it over data.
    for (const auto& [k, v] : **new_string_data) d[k] = v;
    secret->content()["stringData"] = std::move(d);
  }
  return {};
}

}  // namespace agent::pkg::intent_agent::controllers
