#ifndef PLATFORM_KUBE_MERGE_PATCH_H_
#define PLATFORM_KUBE_MERGE_PATCH_H_

// JSON merge patches (RFC 7386) and the three-way patch of client-side apply.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/status/status.h"

namespace platform::kube {

// The merge patch that turns `from` into `to` (objects only).
nlohmann::json CreateMergePatch(const nlohmann::json& from, const nlohmann::json& to);
// `doc` with `patch` applied (the JSON library's merge_patch).
nlohmann::json ApplyMergePatch(const nlohmann::json& doc, const nlohmann::json& patch);

// A check of the finished patch; false makes the three-way merge fail with
// a PreconditionFailed error.
using PatchPrecondition = std::function<bool(const nlohmann::json& patch)>;
// The patch may not touch `key` at the top level.
PatchPrecondition RequireKeyUnchanged(const std::string& key);
// The patch may not touch metadata.`key`.
PatchPrecondition RequireMetadataKeyUnchanged(const std::string& key);

// Detail of the error of a failed precondition.
class PreconditionFailedError : public ErrorDetail {};

// The three-way patch from the last applied configuration (`original`, may
// be empty text), the desired one (`modified`) and the live one (`current`):
// changes from current to modified without deletions, merged with the
// deletions (nulls) from original to modified. Inputs are JSON text; empty
// text counts as {}.
Result<nlohmann::json> CreateThreeWayMergePatch(const std::string& original,
                                                const std::string& modified,
                                                const std::string& current,
                                                const std::vector<PatchPrecondition>& pre = {});

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_MERGE_PATCH_H_
