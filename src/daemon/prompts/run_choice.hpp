// How one prompt is to run: its mode, model and effort as the person chose them. The run takes
// them from this one struct only; where they come from (today the conversation's fields, read
// before the run) is conversation_run_choice's alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/prompt_settings.hpp"
#include "platform/async.hpp"
#include "platform/branch_client.hpp"
#include "state/run_mode.hpp"

namespace farwick {

struct RunChoice {
  RunMode mode = RunMode::Skip;
  std::string model;   // empty: the CLI's default (no flag)
  std::string effort;  // empty: the CLI's default
};

// A prompt's own settings as a choice: its mode word (one that cannot be read is Ask), its model
// and effort. Nothing is read from the conversation.
RunChoice settings_run_choice(const PromptSettings& settings);

// The conversation's `mode` (else its older `permissions`), `model` and `effort`. A field that
// cannot be read (the database unreachable, a value of the wrong kind) makes the mode Ask and the
// model or effort one no computer offers, so the run is refused rather than run looser or
// elsewhere than chosen.
Task<RunChoice> conversation_run_choice(BranchClient& db, std::string conversation);

// What the computer makes of a choice: the mode it runs in (never looser than `limit`), the note
// the answer carries when that is stricter than asked, and the CLI's --model/--effort flags.
struct RunDecision {
  RunMode mode = RunMode::Skip;
  std::string note;
  std::vector<std::string> flags;
};
// The refusal (an answer's text, nothing run) for a model not in `models` or an unknown effort.
Result<RunDecision> decide_run(const RunChoice& choice, RunMode limit, const std::vector<std::string>& models);

}  // namespace farwick
