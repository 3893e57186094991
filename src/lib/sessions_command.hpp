// `farwick sessions [--project NAME]` and `farwick resume KEY|SESSION-ID` on the terminal: the
// computer's sessions, Farwick's conversations among them, and the interactive `claude --resume`
// of one of them started in its folder with the terminal handed over.
#pragma once

#include <string>
#include <vector>

#include "state/app_state.hpp"

namespace farwick {

// The exit status: 0 done, 1 refused or failed (the reason on stderr), 2 a usage mistake.
int run_sessions_command(SharedState state, const std::vector<std::string>& args);

// Replaces this process with the CLI when it can start; otherwise the exit status as above.
int run_resume_command(SharedState state, const std::vector<std::string>& args);

}  // namespace farwick
