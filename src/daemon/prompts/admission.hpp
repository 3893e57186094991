// Whether a claimed prompt may run here, and the text it runs with. A computer without a key
// runs every claimed prompt as written. A strict one (cycle/relay_keys.hpp) runs only a prompt whose
// text opens at its own place under the account key and that never ran here before; every
// other one is answered with an error and never reaches the CLI.
#pragma once

#include <optional>
#include <string>

#include "daemon/cycle/relay_keys.hpp"
#include "daemon/stream/snapshot_walk.hpp"

namespace farwick {

struct Admission {
  std::string text;                    // what the CLI is given: the prompt as opened
  std::optional<std::string> refusal;  // instead of a run: the error answer's text
};

// `claimed` holds the text as claimed (sealed on a strict computer). `ran` keeps the prompts that
// ran (its set is saved before this returns an admission). Each refusal is logged once, with
// why, never with the prompt's text.
Admission admit_prompt(const KeySnapshot& keys, RelayKeys& ran, const PendingPrompt& claimed);

}  // namespace farwick
