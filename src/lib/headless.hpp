#pragma once

#include "lib/command_table.hpp"
#include "platform/runtime.hpp"

namespace farwick {

// Starts both background loops on the runtime and waits for SIGINT or SIGTERM; returns 0.
int run_headless(SharedState state, Runtime& runtime);

// Reads the e-mail and the password on the terminal (the password without echo), signs in and
// saves the session. Returns the process exit status.
int run_terminal_login(SharedState state);

}  // namespace farwick
