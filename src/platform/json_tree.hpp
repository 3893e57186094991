// The database's meaning of `put` and `patch` on a plain JSON tree, for readers that keep a small
// node whole (the remote client following one conversation). A put replaces the value at its path
// and null deletes it, creating nothing; writing below a value that is not an object turns it into
// one; a patch puts each of its children, whose keys may be paths of several segments.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace farwick {

std::vector<std::string> path_segments(std::string_view path);  // "/a/b" -> {"a", "b"}

void tree_put(nlohmann::json& root, const std::vector<std::string>& path, const nlohmann::json& value);

// `data` as the event carried it: a patch's children are put in the order they came.
void tree_apply(nlohmann::json& root, bool is_put, std::string_view path, const nlohmann::ordered_json& data);

}  // namespace farwick
