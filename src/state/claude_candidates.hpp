// The usual places of the `claude` program, shared by start-up and detect_claude.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace farwick {

// In search order; the two home-relative places only when a home folder is known.
std::vector<std::string> claude_candidates();

// The first candidate with any file-system entry (links followed); errors count as absence.
std::optional<std::string> find_claude_candidate();

}  // namespace farwick
