/*
 * Maps run modes to and from their words, labels and CLI arguments, and applies a computer's limit
 * to them. The comparisons rest on the enum running from strictest to loosest. A new mode needs a
 * case in each switch and a place in both lists that are looped over.
 */
#include "state/run_mode.hpp"

namespace farwick {

const char* mode_word(RunMode mode) {
  switch (mode) {
    case RunMode::Plan: return "plan";
    case RunMode::Ask: return "ask";
    case RunMode::AcceptEdits: return "accept-edits";
    case RunMode::Skip: return "skip";
  }
  return "ask";
}

const char* mode_label(RunMode mode) {
  switch (mode) {
    case RunMode::Plan: return "Plan";
    case RunMode::Ask: return "Ask";
    case RunMode::AcceptEdits: return "Accept edits";
    case RunMode::Skip: return "Skip";
  }
  return "Ask";
}

const char* cli_permission_mode(RunMode mode) {
  switch (mode) {
    case RunMode::Plan: return "plan";
    case RunMode::Ask: return "default";
    case RunMode::AcceptEdits: return "acceptEdits";
    case RunMode::Skip: return "bypassPermissions";
  }
  return "default";
}

// Compares with mode_word's own output, so the two directions cannot drift apart. The match is
// exact: "Ask" gives nothing.
std::optional<RunMode> parse_mode_word(std::string_view word) {
  for (RunMode m : {RunMode::Plan, RunMode::Ask, RunMode::AcceptEdits, RunMode::Skip}) {
    if (word == mode_word(m)) return m;
  }
  return std::nullopt;
}

// A `mode` that is present decides alone, even when unreadable: mode "fast" beside permissions
// "skip" gives Ask, not Skip.
RunMode conversation_mode(const nlohmann::json& mode_field, const nlohmann::json& permissions_field) {
  if (!mode_field.is_null()) {
    if (!mode_field.is_string()) return RunMode::Ask;
    return parse_mode_word(mode_field.get_ref<const std::string&>()).value_or(RunMode::Ask);
  }
  if (permissions_field.is_null()) return RunMode::Skip;
  if (permissions_field == "skip") return RunMode::Skip;
  return RunMode::Ask;  // "ask", and anything unreadable
}

// AcceptEdits under a limit of Ask becomes Ask, while Plan under the same limit stays Plan.
RunMode mode_within(RunMode requested, RunMode limit) { return requested <= limit ? requested : limit; }

std::string limit_note(RunMode limit) {
  return std::string("This computer allows at most ") + mode_label(limit) + "; this prompt ran in " +
         mode_label(limit) + " mode.";
}

std::vector<RunMode> modes_within(RunMode limit) {
  std::vector<RunMode> out;
  for (RunMode m : {RunMode::Plan, RunMode::Ask, RunMode::AcceptEdits, RunMode::Skip}) {
    if (m <= limit) out.push_back(m);
  }
  return out;
}

const std::vector<std::string>& effort_levels() {
  static const std::vector<std::string> levels = {"low", "medium", "high", "xhigh", "max"};
  return levels;
}

// Order matters to relay_options_text, which compares whole lists: the same three names in another
// order are written to the file.
const std::vector<std::string>& default_models() {
  static const std::vector<std::string> models = {"opus", "sonnet", "haiku"};
  return models;
}

}  // namespace farwick
