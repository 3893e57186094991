// Room daemon/presence/: this computer as the remote client and the desktop see it: the heartbeat
// and the control that switches the relay on and off. It may use cycle/, stream/ and the rooms
// between them and it in src/include_order.txt.
//
// The heartbeat: tells the remote client that this computer is present and what it is doing.
#pragma once

#include <chrono>

#include "daemon/cycle/relay_keys.hpp"
#include "platform/async.hpp"
#include "platform/http_client.hpp"
#include "state/app_state.hpp"

namespace farwick {

inline constexpr std::chrono::seconds kHeartbeatFirstDelay{2};
inline constexpr std::chrono::seconds kHeartbeatInterval{30};

// Runs until cancelled through the awaiting coroutine's cancellation slot (see RelayService).
// `interval` is the pause after each attempt (30 s in normal use). Between beats it looks every
// second at relay.json's projects and at the key in `keys`, and beats at once when either changed.
Task<> heartbeat_loop(SharedState state, std::shared_ptr<RelayKeys> keys,
                      std::chrono::milliseconds first_delay = kHeartbeatFirstDelay,
                      std::chrono::milliseconds interval = kHeartbeatInterval);

// One attempt; reports only by a log line. A 401 renews the token and sends the beat once more.
// The projects' names are sealed at their place with the key in `keys`; a computer whose key file
// cannot be used publishes none.
Task<> send_heartbeat(HttpClient& client, AppState& state, KeySnapshot keys);
// The same without a key.
Task<> send_heartbeat(HttpClient& client, AppState& state);

}  // namespace farwick
