#ifndef TEST_CLUSTER_YAML_JSON_H_
#define TEST_CLUSTER_YAML_JSON_H_

// Manifests on disk (YAML, possibly several documents, or JSON) as JSON.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/status/status.h"

namespace test::cluster {

// The non-empty documents of `text`. Plain scalars become null, booleans or
// numbers where YAML 1.2 reads them so; quoted ones stay strings.
platform::Result<std::vector<nlohmann::json>> ParseManifests(const std::string& text);

}  // namespace test::cluster

#endif  // TEST_CLUSTER_YAML_JSON_H_
