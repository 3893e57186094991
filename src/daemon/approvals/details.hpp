// What a person approving a tool use reads on the phone.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace farwick {

// A short readable summary of one tool use: the command for Bash; the path and the first lines
// for Write (and NotebookEdit); the path and a short diff for Edit and MultiEdit; the URL for
// WebFetch; for anything else, or an input without the expected fields, the input as JSON cut to a
// few hundred characters. Long parts are cut with a note of what was left out. Control characters
// (but line breaks and tabs) and the invisible ones that reorder text are shown escaped, so what
// is read is what would run.
std::string approval_details(std::string_view tool, const nlohmann::json& input);

}  // namespace farwick
