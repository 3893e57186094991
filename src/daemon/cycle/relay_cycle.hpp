// Room daemon/cycle/: what every loop of the relay works with: a cycle's settings and sign-in, the
// account key as the relay holds it, this computer's identity, token renewal, how a loop meets a
// stop. It uses no other room (the order of the rooms: src/include_order.txt).
//
// What one step of the relay works with: the settings and the sign-in as they were at its start,
// and the branch client that renews the token for it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "daemon/cycle/relay_keys.hpp"
#include "platform/async.hpp"
#include "platform/branch_client.hpp"
#include "platform/http_client.hpp"
#include "state/app_state.hpp"

namespace farwick {

// A request that renews the token replaces it here, so the rest of the cycle uses the new one.
struct Cycle {
  AppState& state;
  AppConfig config;
  std::string uid;
  std::string token;
  std::string computer;  // this installation's id, recorded with each claim
  std::string host;
  // The account key the relay holds (looked at again whenever a prompt is claimed); nothing: none.
  std::shared_ptr<RelayKeys> keys = nullptr;
};

// The cycle as things stand: nothing while the relay is switched off or signed out, or when this
// computer has no id (logged: without one no prompt can be claimed).
Task<std::optional<Cycle>> begin_cycle(AppState& state, std::shared_ptr<RelayKeys> keys);

// The branch of the cycle's account over `http`. A 401 renews the token as every loop of the
// relay does (cycle/token_renewal.hpp) and keeps the new one in `c`, which must outlive the client.
BranchClient branch_of(HttpClient& http, Cycle& c);

}  // namespace farwick
