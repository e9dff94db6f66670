/*
 * Runs ApplySecretOverlay on a fixed Secret and RenderJSON on small templates, and checks results
 * and error texts. An overlay is the base64 of a template whose output is read as YAML or JSON; a
 * data or stringData member in it replaces that whole field of the Secret and is not merged into
 * it. The call edits the object in place, so the loops build a new Secret for each input, and
 * failing cases also check that both fields kept their old values.
 */
#include "agent/pkg/intent-agent/controllers/managedsecret_overlay.h"

#include <gtest/gtest.h>

#include "platform/kube/base64.h"

namespace agent::pkg::intent_agent::controllers {
namespace {

using platform::kube::Base64Encode;
using platform::kube::Json;
using platform::kube::Unstructured;

// The pw value decodes to "secret". The template case expects "secret-b" from it and the error
// test searches messages for that word, so a change here must be made there too.
Unstructured Secret() {
  return Unstructured(Json::parse(R"({"apiVersion":"v1","kind":"Secret",
    "metadata":{"name":"s","namespace":"ns","annotations":{"a":"b"}},
    "type":"Opaque","data":{"pw":"c2VjcmV0"},"stringData":{"user":"admin"}})"));
}

TEST(ApplySecretOverlayTest, Table) {
  struct Case {
    std::string name;
    std::string overlay;  // raw base64 when not encoded below
    // False passes the text as it stands, which lets a case hand over input that is empty or not
    // base64.
    bool encode;
    Json data;          // expected "data" (null: absent)
    Json string_data;   // expected "stringData"
    // Compared as a prefix, so a case can stop where the wording of the template engine begins.
    std::string error;  // expected error text, empty for success
  };
  // These repeat the fields of Secret() and are what a case expects when the overlay leaves a
  // field alone or fails.
  const Json orig_data = {{"pw", "c2VjcmV0"}};
  const Json orig_sd = {{"user", "admin"}};
  const std::vector<Case> cases = {
      {"empty overlay changes nothing", "", false, orig_data, orig_sd, ""},
      {"stringData only", R"({"stringData":{"x":"1"}})", true, orig_data, {{"x", "1"}}, ""},
      {"yaml data of plain values are the bytes",
       "data:\n  k: plain value\n",
       true,
       {{"k", Base64Encode("plain value")}},
       orig_sd,
       ""},
      {"reads the secret, data in base64",
       "data:\n  copy: '{{ .data.pw | b64dec }}-{{ .metadata.annotations.a }}'\n",
       true,
       {{"copy", Base64Encode("secret-b")}},
       orig_sd,
       ""},
      // Output bytes that are not UTF-8 (a binary value decoded) become
      // U+FFFD, as JSON cannot hold them; they used to end the process.
      {"bytes that are not UTF-8",
       "stringData:\n  v: x{{ \"/w==\" | b64dec }}y\n",
       true,
       orig_data,
       {{"v", "x\xef\xbf\xbdy"}},
       ""},
      {"null member leaves the field", R"({"data":null,"stringData":{}})", true, orig_data,
       Json::object(), ""},
      {"empty output changes nothing", "{{/* nothing */}}", true, orig_data, orig_sd, ""},
      {"missing key renders <no value>",
       "stringData:\n  v: '{{ .nope }}'\n",
       true,
       orig_data,
       {{"v", "<no value>"}},
       ""},
      {"not base64", "!!!!", false, orig_data, orig_sd,
       "error decoding overlay, illegal base64 data at input byte 0"},
      {"parse error", "{{ if }}", true, orig_data, orig_sd,
       "error rendering overlay, error parsing template overlay, "},
      {"excluded function", "{{ now }}", true, orig_data, orig_sd,
       "error rendering overlay, error parsing template overlay, "},
      {"execution error", "{{ fail \"stop\" }}", true, orig_data, orig_sd,
       "error rendering overlay, error executing overlay template, "},
      {"non-text value", "data:\n  num: 1\n", true, orig_data, orig_sd,
       "error unmarshaling overlay result, member \"data\" key \"num\" is not a string"},
      {"not an object", "just text", true, orig_data, orig_sd,
       "error unmarshaling overlay result, result is not an object"},
      {"invalid yaml passes through and is not JSON", "data: [unclosed", true, orig_data, orig_sd,
       "error unmarshaling overlay result, invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Unstructured s = Secret();
    platform::Status st = ApplySecretOverlay(c.encode ? Base64Encode(c.overlay) : c.overlay, &s);
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << st.message();
    } else {
      ASSERT_FALSE(st.ok());
      // Only the first c.error.size() characters count; the full message is printed when they
      // differ.
      EXPECT_EQ(st.message().substr(0, c.error.size()), c.error) << st.message();
    }
    // An absent member reads as null through the default, so it compares equal to a null
    // expectation.
    EXPECT_EQ(s.content().value("data", Json()), c.data);
    EXPECT_EQ(s.content().value("stringData", Json()), c.string_data);
    EXPECT_EQ(s.content()["metadata"]["annotations"]["a"], "b");
  }
}

// Overlays render secret values; no error may repeat them.
TEST(ApplySecretOverlayTest, ErrorsNameNoSecretBytes) {
  // Both templates render the value first and then break the parser: the first gives an object
  // with trailing text, the second a list that is never closed. A parser message that quoted its
  // input would show the value.
  for (const std::string& tpl : {std::string("{\"data\": {{ .data.pw | b64dec | quote }} oops"),
                                 std::string("{{ .data.pw | b64dec }}: [")}) {
    Unstructured s = Secret();
    platform::Status st = ApplySecretOverlay(Base64Encode(tpl), &s);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message().find("secret"), std::string::npos) << st.message();
  }
}

TEST(RenderJSONTest, YamlBecomesJSON) {
  // The first argument names the template in error texts, as the failing call below shows with
  // "t".
  auto out = RenderJSON("t", "a: {{ .x }}\nb: [1, 2]\n", Json{{"x", "z"}});
  ASSERT_TRUE(out.ok()) << out.status().message();
  EXPECT_EQ(Json::parse(*out), (Json{{"a", "z"}, {"b", {1, 2}}}));
  // The function env is not known to the engine, so this fails while parsing and nothing is
  // rendered.
  auto bad = RenderJSON("t", "{{ env \"HOME\" }}", Json::object());
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.status().message().find("error parsing template t, "), std::string::npos);
  EXPECT_NE(bad.status().message().find("function \"env\" not defined"), std::string::npos)
      << bad.status().message();
}

}  // namespace
}  // namespace agent::pkg::intent_agent::controllers
