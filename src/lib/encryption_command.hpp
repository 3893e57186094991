// `farwick encryption [on [--new-key] | off [--yes]]` on the terminal: this computer's copy of the
// account key and the account's `_encryption`. It signs in from the saved session and works beside
// a running relay (which picks a new or forgotten key up by itself); it is no second relay.
#pragma once

#include <string>
#include <vector>

#include "state/app_state.hpp"

namespace farwick {

// The exit status: 0 done, 1 refused or failed (the reason on stderr), 2 a usage mistake.
int run_encryption_command(SharedState state, const std::vector<std::string>& args);

}  // namespace farwick
