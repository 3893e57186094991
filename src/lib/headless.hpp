#pragma once

#include "daemon/relay_service.hpp"
#include "state/app_state.hpp"

namespace farwick {

// Starts the relay service and waits for SIGINT or SIGTERM, then stops it (bounded); returns 0.
int run_headless(RelayService& relay);

// Reads the e-mail and the password on the terminal (the password without echo), signs in and
// saves the session. Returns the process exit status.
int run_terminal_login(SharedState state);

// As run_terminal_login; with `create_account` a new account is made (the password asked twice).
int run_terminal_sign_in(SharedState state, bool create_account);

}  // namespace farwick
