// Whether a claimed prompt may run here, the text it runs with and the settings that decide how
// and where. A computer without a key runs a claimed plain prompt as written, unless it has seen
// its account use end-to-end encryption (encryption_memory.hpp). A strict one (cycle/relay_keys.hpp) runs
// only a prompt whose text and settings (prompt_settings.hpp) both open at its own place under the
// account key, whose settings say it is a person's prompt addressed to this computer, and that
// never ran here before; every other one is answered with an error and never reaches the CLI.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/prompt_settings.hpp"
#include "daemon/cycle/relay_keys.hpp"
#include "daemon/stream/snapshot_walk.hpp"

namespace farwick {

struct Admission {
  std::string text;                        // what the CLI is given: the prompt as opened
  std::optional<PromptSettings> settings;  // what decides the run; always there on a strict computer
  std::optional<std::string> refusal;      // instead of a run: the error answer's text
  int attachments = 0;                     // how many attachments the settings name (a0 ..)
};

// What was claimed: the text (sealed on a strict computer) and the `settings` field, as read in
// one go from the message node.
struct ClaimedPrompt {
  const PendingPrompt& prompt;
  const std::optional<std::string>& settings;
};

// `admitted` with the number of attachments its settings name, or the refusal of settings that do
// not agree on them (attachment_count). admit_prompt applies it.
Admission with_attachments(Admission admitted);

// `computer` is this computer's id. `account_encrypted`: this computer knows the account uses
// end-to-end encryption. `ran` keeps the prompts that ran (its set is saved before this returns an
// admission). Each refusal is logged once, with why, never with the prompt's text.
Admission admit_prompt(const KeySnapshot& keys, RelayKeys& ran, const ClaimedPrompt& claimed,
                       std::string_view computer, bool account_encrypted);

}  // namespace farwick
