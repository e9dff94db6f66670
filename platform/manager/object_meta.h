#ifndef PLATFORM_MANAGER_OBJECT_META_H_
#define PLATFORM_MANAGER_OBJECT_META_H_

// The metadata of typed API objects ("metadata" of every object, "metadata"
// of every list), with JSON forms that keep fields this code does not name.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/kube/object.h"

namespace platform::manager {

using Json = nlohmann::json;

struct ObjectMeta {
  std::string name;
  std::string generate_name;
  std::string namespace_;
  std::string uid;
  std::string resource_version;
  int64_t generation = 0;
  std::string creation_timestamp;
  std::string deletion_timestamp;
  kube::StringMap labels;
  kube::StringMap annotations;
  Json owner_references;  // null or the array as written by the server
  std::vector<std::string> finalizers;
  // Members not named above (managedFields, selfLink, ...), kept as read.
  Json extra = Json::object();

  bool operator==(const ObjectMeta&) const = default;
};

void to_json(Json& j, const ObjectMeta& m);
void from_json(const Json& j, ObjectMeta& m);

struct ListMeta {
  std::string resource_version;
  std::string continue_token;
  std::optional<int64_t> remaining_item_count;
  bool operator==(const ListMeta&) const = default;
};

void to_json(Json& j, const ListMeta& m);
void from_json(const Json& j, ListMeta& m);

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_OBJECT_META_H_
