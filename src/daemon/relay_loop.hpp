// The relay: while switched on and signed in, it learns of prompts from the event stream of the
// user's branch (or, when that stream cannot be had, by fetching the branch every 2 seconds),
// runs the CLI for each pending prompt and writes the answer back.
#pragma once

#include <chrono>

#include "platform/async.hpp"
#include "state/app_state.hpp"

namespace farwick {

inline constexpr std::chrono::seconds kPollInterval{2};

// The answer a claimed prompt gets when the relay is stopped while its CLI runs.
inline constexpr const char* kStoppedAnswer =
    "Farwick was stopped while this prompt ran; send it again to run it anew.";

// The relay's pauses and bounds; the defaults are the program's.
struct RelayTiming {
  std::chrono::milliseconds poll_interval = kPollInterval;
  std::chrono::milliseconds stream_first_delay{0};
  std::chrono::milliseconds stream_backoff_base = std::chrono::seconds(1);
  std::chrono::milliseconds stream_backoff_cap = std::chrono::seconds(30);
  // The database sends a keep-alive about every 30 s: a stream silent three times as long is dead.
  std::chrono::milliseconds stream_idle = std::chrono::seconds(90);
  std::chrono::milliseconds stream_retry_while_polling = std::chrono::seconds(60);
  // ID tokens live an hour: renewed well before, so a healthy stream is never cut by expiry.
  std::chrono::milliseconds token_renew_age = std::chrono::minutes(50);
};

// Opens that many times in a row without a stream that delivers its snapshot: the relay polls.
inline constexpr int kStreamOpenAttempts = 3;

// Runs until cancelled through the awaiting coroutine's cancellation slot (see RelayService):
// a fetch, a stream or a CLI run in flight is cancelled; a prompt already claimed still gets its
// answer (the stopped answer when its run was cut short) and its done mark. relay.json's
// forcePolling, read once here, keeps it to polling.
Task<> relay_messages(SharedState state, RelayTiming timing = {});

}  // namespace farwick
