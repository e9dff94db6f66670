#ifndef AGENT_PKG_INTENT_AGENT_CONTROLLERS_MANAGEDSECRET_OVERLAY_H_
#define AGENT_PKG_INTENT_AGENT_CONTROLLERS_MANAGEDSECRET_OVERLAY_H_

// The overlay of a managed Secret: a base64 text template, rendered over the
// Secret, whose output (YAML or JSON) replaces the Secret's "data" and
// "stringData". Overlays come from the control plane and render secret
// values, so no error here repeats the bytes it failed on.

#include <nlohmann/json.hpp>
#include <string>

#include "platform/kube/unstructured.h"
#include "platform/status/status.h"

namespace agent::pkg::intent_agent::controllers {

// The template name overlays are parsed and reported under.
inline constexpr char kOverlayTemplateName[] = "overlay";

// Renders the overlay over `secret` and applies its output: a present
// "data" object replaces the data whole (each value the plain bytes of its
// text), a present "stringData" object replaces stringData whole, an absent
// or null member leaves that field alone. An empty overlay changes nothing.
// Errors: "error decoding overlay, ", "error converting secret to
// unstructured, ", "error rendering overlay, ", "error unmarshaling overlay
// result, " before the cause; `secret` is unchanged on any error.
platform::Status ApplySecretOverlay(const std::string& overlay,
                                    platform::kube::Unstructured* secret);

// Parses `text` as the template `name`, runs it over `data` and converts the
// output from YAML to JSON; output that is not valid YAML comes back as it
// was. "error parsing template NAME, " or "error executing NAME template, "
// before the engine's error.
platform::Result<std::string> RenderJSON(const std::string& name, const std::string& text,
                                         const nlohmann::json& data);

}  // namespace agent::pkg::intent_agent::controllers

#endif  // AGENT_PKG_INTENT_AGENT_CONTROLLERS_MANAGEDSECRET_OVERLAY_H_
