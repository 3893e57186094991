// `farwick projects …` on the terminal: lists, adds and removes the folders this computer offers
// its remote clients. It only edits relay.json, so it works beside a running relay, which picks
// the change up by itself.
#pragma once

#include <string>
#include <vector>

#include "state/app_state.hpp"

namespace farwick {

// The exit status: 0 done, 1 refused or failed (the reason on stderr), 2 a usage mistake.
int run_projects_command(SharedState state, const std::vector<std::string>& args);

}  // namespace farwick
