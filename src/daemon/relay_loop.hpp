// The relay: every 2 seconds, while switched on and signed in, fetch the user's branch, run the
// CLI for each pending prompt and write the answer back.
#pragma once

#include <chrono>

#include "platform/async.hpp"
#include "state/app_state.hpp"

namespace farwick {

inline constexpr std::chrono::seconds kPollInterval{2};

// Never returns. `interval` is the pause before each cycle (2 s in normal use).
Task<> poll_messages(SharedState state, std::chrono::milliseconds interval = kPollInterval);

}  // namespace farwick
