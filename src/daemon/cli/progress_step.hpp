// The current step of a CLI run in a few words, from the tool it is using, for the progress line
// the remote client shows.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace farwick {

// The argument part of a step is cut to this many characters (then ends in "…").
inline constexpr std::size_t kStepArgumentChars = 60;

// "Running: CMD" (Bash, the command's first line), "Editing PATH" (Edit, Write, MultiEdit,
// NotebookEdit), "Reading PATH" (Read), "Searching: PATTERN" (Grep, Glob), "Fetching URL"
// (WebFetch), else "Using NAME"; "Using a tool" without a name. A known tool whose argument is
// missing or empty falls back to "Using NAME". The result holds no control characters.
std::string describe_tool_use(std::string_view name, const nlohmann::json& input);

// `text` as UTF-8 (bad bytes become U+FFFD) with line breaks and tabs made spaces and every other
// control character removed (C0, DEL, C1, the line and paragraph separators, and the direction
// overrides that could make a file name read backwards).
std::string without_control_characters(std::string_view text);

}  // namespace farwick
