// The relay: every 2 seconds, while switched on and signed in, fetch the user's branch, run the
// CLI for each pending prompt and write the answer back.
#pragma once

#include <chrono>

#include "platform/async.hpp"
#include "state/app_state.hpp"

namespace farwick {

inline constexpr std::chrono::seconds kPollInterval{2};

// The answer a claimed prompt gets when the relay is stopped while its CLI runs.
inline constexpr const char* kStoppedAnswer =
    "Farwick was stopped while this prompt ran; send it again to run it anew.";

// Runs until cancelled through the awaiting coroutine's cancellation slot (see RelayService):
// a fetch or a CLI run in flight is cancelled; a prompt already claimed still gets its answer
// (the stopped answer when its run was cut short) and its done mark. `interval` is the pause
// before each cycle (2 s in normal use).
Task<> poll_messages(SharedState state, std::chrono::milliseconds interval = kPollInterval);

}  // namespace farwick
