// The heartbeat: tells the remote client that this computer is present and what it is doing.
#pragma once

#include <chrono>

#include "platform/async.hpp"
#include "platform/http_client.hpp"
#include "state/app_state.hpp"

namespace farwick {

inline constexpr std::chrono::seconds kHeartbeatFirstDelay{2};
inline constexpr std::chrono::seconds kHeartbeatInterval{30};

// Runs until cancelled through the awaiting coroutine's cancellation slot (see RelayService).
// `interval` is the pause after each attempt (30 s in normal use).
Task<> heartbeat_loop(SharedState state, std::chrono::milliseconds first_delay = kHeartbeatFirstDelay,
                      std::chrono::milliseconds interval = kHeartbeatInterval);

// One attempt; reports only by a log line. A 401 renews the token and sends the beat once more.
Task<> send_heartbeat(HttpClient& client, AppState& state);

}  // namespace farwick
