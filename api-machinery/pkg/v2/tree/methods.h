#ifndef API_MACHINERY_PKG_V2_TREE_METHODS_H_
#define API_MACHINERY_PKG_V2_TREE_METHODS_H_

// Names of the resource methods, and the read, write and full lists of them.

#include <string_view>
#include <vector>

namespace api_machinery::pkg::v2::tree {

inline constexpr std::string_view kMethodGet = "get";
inline constexpr std::string_view kMethodList = "list";
inline constexpr std::string_view kMethodCreate = "create";
inline constexpr std::string_view kMethodUpdate = "update";
inline constexpr std::string_view kMethodPatch = "patch";
inline constexpr std::string_view kMethodDelete = "delete";
inline constexpr std::string_view kMethodWatch = "watch";
inline constexpr std::string_view kMethodEnumerate = "enumerate";

// get, list, watch, enumerate.
inline const std::vector<std::string_view>& ReadMethods() {
  static const std::vector<std::string_view> kList = {kMethodGet, kMethodList, kMethodWatch,
                                                      kMethodEnumerate};
  return kList;
}

// create, update, patch, delete.
inline const std::vector<std::string_view>& WriteMethods() {
  static const std::vector<std::string_view> kList = {kMethodCreate, kMethodUpdate, kMethodPatch,
                                                      kMethodDelete};
  return kList;
}

// The read methods followed by the write methods.
inline const std::vector<std::string_view>& AllMethods() {
  static const std::vector<std::string_view> kList = [] {
    std::vector<std::string_view> all = ReadMethods();
    all.insert(all.end(), WriteMethods().begin(), WriteMethods().end());
    return all;
  }();
  return kList;
}

}  // namespace api_machinery::pkg::v2::tree

#endif  // API_MACHINERY_PKG_V2_TREE_METHODS_H_
