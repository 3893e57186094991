// The terminal's side of setting up the user's own Firebase project and a phone.
#pragma once

#include <string>
#include <vector>

#include "state/app_state.hpp"

namespace farwick {

// `farwick setup`: asks for the web configuration (pasted snippet, or key and database address),
// checks it, saves it and signs in. `--from FILE` (or `-`, standard input) takes it without asking
// and does not sign in; `--check` checks the saved settings. Returns the exit status: 0 when all
// is well, 1 otherwise (nothing saved), 2 for a usage error. `args` follow the word "setup".
int run_setup(SharedState state, const std::vector<std::string>& args);

// `farwick phone-link`: the web app's link with the project's settings, as text and QR code.
int run_phone_link(SharedState state);

}  // namespace farwick
