/*
 * Settles how one prompt runs, in two stages. First a RunChoice is built, either from the prompt's
 * own settings or from fields read out of its conversation. Then decide_run holds that choice
 * against the computer's models, the effort levels and the mode limit, and returns CLI flags or a
 * refusal. A field that could not be read travels between the stages as a marker string instead of
 * an error.
 */
#include "daemon/prompts/run_choice.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/branch_schema.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace farwick {
namespace {

// Never a name a computer offers: an unreadable model refuses the run.
constexpr const char* kUnreadable = "(unreadable)";

// Built outside the coroutine: g++ 12 cannot brace-initialize a path inside one.
DbPath conversation_field(const std::string& conversation, const std::string& field) { return {conversation, field}; }

// A field's value as JSON text: "null" when absent; kUnreadable as a JSON string when it cannot
// be read.
Task<std::string> field_text(BranchClient& db, std::string conversation, std::string field) {
  const DbPath at = conversation_field(conversation, field);
  auto reply = co_await db.get(at);
  if (!reply || reply->status != 200) {
    log_line("[daemon] Could not read the conversation's " + field + " (" +
             (reply ? "HTTP " + std::to_string(reply->status) : reply.error()) + ")");
    // The added quotes make the marker valid JSON, so value_of parses it into a string just as it
    // does a stored value.
    co_return std::string("\"") + kUnreadable + "\"";
  }
  co_return utf8_lossy(reply->body);
}

// With exceptions turned off, broken JSON comes back as a discarded value, which becomes the
// marker; a body of "null" stays null and so still means an absent field.
nlohmann::json value_of(const std::string& text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::string(kUnreadable);
  return value;
}

// Null gives "", which later means no flag; a value of another kind, such as 5, gives the marker,
// so it isn't mistaken for "nothing chosen".
std::string text_of(const nlohmann::json& value) {
  if (value.is_null()) return {};
  if (!value.is_string()) return kUnreadable;
  return value.get<std::string>();
}

std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

RunChoice settings_run_choice(const PromptSettings& settings) {
  return RunChoice{parse_mode_word(settings.mode).value_or(RunMode::Ask), settings.model, settings.effort};
}

Task<RunChoice> conversation_run_choice(BranchClient& db, std::string conversation) {
  RunChoice choice;
  const nlohmann::json mode = value_of(co_await field_text(db, conversation, schema::kMode));
  nlohmann::json permissions;
  // The older field counts only when `mode` is absent. An unreadable mode is the marker string,
  // not null, so it doesn't fall back to `permissions`.
  if (mode.is_null()) permissions = value_of(co_await field_text(db, conversation, schema::kPermissions));
  choice.mode = conversation_mode(mode, permissions);
  choice.model = text_of(value_of(co_await field_text(db, conversation, schema::kModel)));
  choice.effort = text_of(value_of(co_await field_text(db, conversation, schema::kEffort)));
  co_return choice;
}

Result<RunDecision> decide_run(const RunChoice& choice, RunMode limit, const std::vector<std::string>& models) {
  RunDecision d;
  if (!choice.model.empty()) {
    if (std::find(models.begin(), models.end(), choice.model) == models.end()) {
      return Error{"This computer does not offer the model \"" + screen_safe_text(utf8_lossy(utf8_prefix(choice.model, 80))) +
                       "\" (it offers " + listed(models) + "); nothing was run.",
                   ErrorKind::Invalid};
    }
    // Flag and value are separate entries: an offered model "m" with no effort gives {"--model",
    // "m"}.
    d.flags.insert(d.flags.end(), {"--model", choice.model});
  }
  if (!choice.effort.empty()) {
    const auto& levels = effort_levels();
    if (std::find(levels.begin(), levels.end(), choice.effort) == levels.end()) {
      return Error{"\"" + screen_safe_text(utf8_lossy(utf8_prefix(choice.effort, 80))) +
                       "\" is not an effort level (" + listed(levels) + "); nothing was run.",
                   ErrorKind::Invalid};
    }
    d.flags.insert(d.flags.end(), {"--effort", choice.effort});
  }
  d.mode = mode_within(choice.mode, limit);
  // The note is set only when the limit changed the mode; a choice already within it leaves the
  // note empty.
  if (d.mode != choice.mode) d.note = limit_note(limit);
  return d;
}

}  // namespace farwick
