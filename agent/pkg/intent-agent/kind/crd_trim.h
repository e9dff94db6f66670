#ifndef AGENT_PKG_INTENT_AGENT_KIND_CRD_TRIM_H_
#define AGENT_PKG_INTENT_AGENT_KIND_CRD_TRIM_H_

// What the manager's cache keeps of each CRD: the fields the discovery
// controller, its predicate and the keeper read. A cluster's CRDs carry
// schemas of some kilobytes each, and every CRD of the cluster is cached
// while only those of the intent groups are of interest.

#include "platform/kube/unstructured.h"

namespace agent::pkg::intent_agent::kind {

// Cuts `crd` down to its kind, metadata's name, uid, resource version,
// generation and deletion time, and spec's group, names, scope and each
// version's name, served and storage flags.
void TrimCRD(platform::kube::Unstructured& crd);

}  // namespace agent::pkg::intent_agent::kind

#endif  // AGENT_PKG_INTENT_AGENT_KIND_CRD_TRIM_H_
