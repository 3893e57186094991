// The database's meaning of `put` and `patch` on a plain JSON tree: the slow, obvious model the
// branch mirror is checked against (its tests and its fuzzer).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace farwick::testing {

inline std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    auto slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > at) out.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

// Null deletes (creating nothing); anything else is stored, turning whatever is on the way into objects.
inline void tree_put(nlohmann::json& root, const std::vector<std::string>& path, const nlohmann::json& value) {
  nlohmann::json* node = &root;
  if (value.is_null()) {
    if (path.empty()) {
      root = nullptr;
      return;
    }
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      if (!node->is_object() || !node->contains(path[i])) return;
      node = &(*node)[path[i]];
    }
    if (node->is_object()) node->erase(path.back());
    return;
  }
  for (const auto& seg : path) {
    if (!node->is_object()) *node = nlohmann::json::object();
    node = &(*node)[seg];
  }
  *node = value;
}

// A put replaces the value at `path`; a patch puts each child, whose key may be a path itself.
inline void tree_apply(nlohmann::json& root, bool is_put, const std::string& path, const nlohmann::ordered_json& data) {
  const auto base = path_segments(path);
  if (is_put) {
    tree_put(root, base, nlohmann::json::parse(data.dump()));
    return;
  }
  for (const auto& [key, value] : data.items()) {
    auto p = base;
    for (auto& s : path_segments(key)) p.push_back(s);
    tree_put(root, p, nlohmann::json::parse(value.dump()));
  }
}

}  // namespace farwick::testing
