// How carefully a run works: the four modes a conversation chooses from, and the loosest one a
// computer runs (relay.json "permissions"). Their words are the same on the wire and in the file.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace farwick {

// Ordered from the strictest to the loosest: a limit allows every mode up to itself.
enum class RunMode {
  Plan,         // read-only until a person approves the plan
  Ask,          // every tool use the CLI would ask about is asked
  AcceptEdits,  // file edits in the project go ahead; the rest is asked
  Skip,         // every tool use runs
};

// "plan", "ask", "accept-edits", "skip".
const char* mode_word(RunMode mode);
// "Plan", "Ask", "Accept edits", "Skip": what a person reads.
const char* mode_label(RunMode mode);
// One of the four words; nothing for anything else.
std::optional<RunMode> parse_mode_word(std::string_view word);

// A conversation's mode from its `mode` field, else its older `permissions` field (absent: skip,
// as before modes existed). A value that cannot be read is Ask: never looser than asked for, and
// still the prompt as it was sent.
RunMode conversation_mode(const nlohmann::json& mode_field, const nlohmann::json& permissions_field);

// The mode a run gets under a computer's limit: the mode asked for when the limit allows it, else
// the limit itself.
RunMode mode_within(RunMode requested, RunMode limit);

// What an answer says once when the limit made the run stricter than asked:
// "This computer allows at most Ask; this prompt ran in Ask mode."
std::string limit_note(RunMode limit);

// The CLI's --permission-mode for a mode: "plan", "default", "acceptEdits", "bypassPermissions".
const char* cli_permission_mode(RunMode mode);

// The modes a limit allows, strictest first (what a phone offers).
std::vector<RunMode> modes_within(RunMode limit);

// The CLI's own efforts, and the model aliases a computer offers unless relay.json names others.
const std::vector<std::string>& effort_levels();
const std::vector<std::string>& default_models();

}  // namespace farwick
