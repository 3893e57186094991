// Renewing the ID token after the database refused it (401), shared by the relay and the heartbeat.
#pragma once

#include <string>

#include "platform/async.hpp"
#include "platform/branch_client.hpp"
#include "platform/result.hpp"
#include "state/app_state.hpp"

namespace farwick {

// Exchanges the refresh token for a new ID token, stores both and saves the session file, and
// gives the new ID token. `refused` is the token the database turned down: when another loop has
// renewed it meanwhile, the current one is given without a second exchange. Nothing is logged on
// failure (the caller's next refusal tries again); no lock is held during the exchange except the
// one that keeps two renewals from racing.
Task<Result<std::string>> renew_id_token(AppState& state, std::string api_key, std::string refused);

// renew_id_token as a branch client's renewal; `state` must outlive the client.
RenewToken renewal_for(AppState& state, std::string api_key);

}  // namespace farwick
