// The daemon switch and the status word.
#pragma once

#include <string>

#include "platform/async.hpp"
#include "state/app_state.hpp"

namespace farwick {

Task<> start_daemon(AppState& state);
Task<> stop_daemon(AppState& state);

// "connected", "authenticated" or "disconnected".
Task<std::string> get_status(AppState& state);

}  // namespace farwick
