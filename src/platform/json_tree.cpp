/*
 * Applies put and patch events to a JSON tree in memory. tree_apply calls tree_put once for a put,
 * or once for each child of a patch, so a later child sees what earlier ones wrote.
 */
#include "platform/json_tree.hpp"

namespace farwick {

std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    auto slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    // Empty segments are dropped: "/a//b/" gives {"a", "b"}, and "/" gives an empty path, which
    // names the root.
    if (slash > at) out.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

void tree_put(nlohmann::json& root, const std::vector<std::string>& path, const nlohmann::json& value) {
  nlohmann::json* node = &root;
  if (value.is_null()) {
    if (path.empty()) {
      root = nullptr;
      return;
    }
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      // Checked before indexing, because operator[] would create the missing key.
      if (!node->is_object() || !node->contains(path[i])) return;
      node = &(*node)[path[i]];
    }
    if (node->is_object()) node->erase(path.back());
    return;
  }
  for (const auto& seg : path) {
    // Writing 1 at a/b into {"a": 5} gives {"a": {"b": 1}}.
    if (!node->is_object()) *node = nlohmann::json::object();
    node = &(*node)[seg];
  }
  *node = value;
}

namespace {

nlohmann::json plain(const nlohmann::ordered_json& j) {
  // The replace handler keeps dump from throwing on invalid UTF-8.
  return nlohmann::json::parse(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace

void tree_apply(nlohmann::json& root, bool is_put, std::string_view path, const nlohmann::ordered_json& data) {
  const auto base = path_segments(path);
  if (is_put) {
    tree_put(root, base, plain(data));
    return;
  }
  if (!data.is_object()) return;
  for (const auto& [key, value] : data.items()) {
    auto p = base;
    for (auto& s : path_segments(key)) p.push_back(s);
    tree_put(root, p, plain(value));
  }
}

}  // namespace farwick
