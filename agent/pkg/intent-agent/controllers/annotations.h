#ifndef AGENT_PKG_INTENT_AGENT_CONTROLLERS_ANNOTATIONS_H_
#define AGENT_PKG_INTENT_AGENT_CONTROLLERS_ANNOTATIONS_H_

// Annotation keys shared by the reconcilers that write objects.

namespace agent::pkg::intent_agent::controllers {

// The client-side apply record: every update keeps it from the live object.
inline constexpr char kLastAppliedAnnotation[] = "kubectl.kubernetes.io/last-applied-configuration";

}  // namespace agent::pkg::intent_agent::controllers

#endif  // AGENT_PKG_INTENT_AGENT_CONTROLLERS_ANNOTATIONS_H_
